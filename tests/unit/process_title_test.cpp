/*
 * Checks how a process replaces the command line others see in /proc. shown_by_child() forks, lets
 * the child call show(), and reads the child's command line while it is still alive, so the test
 * process keeps its own arguments. One case fills the existing argument area exactly; the other
 * exceeds it and accepts either the full text or the short title, depending on the kernel.
 */
#include "util/ProcessTitle.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using orvantis::ProcessTitle;

namespace {

// What a forked child shows as its command line once title.show() has run in it, as
// another user when as_nobody; shown tells what show() gave.
std::string shown_by_child(const ProcessTitle& title, bool as_nobody, bool& shown)
{
    // The child sends one byte once show() has returned, so the parent does not read the command
    // line too early. If the child exits first, the read finds the pipe closed and the helper
    // reports a failure instead of hanging.
    int ready[2];
    if (::pipe(ready) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (as_nobody && ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        const char result = title.show() ? '1' : '0';
        if (::write(ready[1], &result, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char result = 0;
    const bool told = ::read(ready[0], &result, 1) == 1;
    ::close(ready[0]);
    // Must come before the kill, since a zombie's command line reads as empty.
    const std::string cmdline = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    shown = told && result == '1';
    return told ? cmdline : "the child failed";
}

// The command line's first argument.
std::string first_of(const std::string& cmdline) { return cmdline.substr(0, cmdline.find('\0')); }

} // namespace

TEST(ProcessTitle, AForkedProcessShowsTheTextOverItsArguments)
{
    // Two arguments that fill the area of this process's arguments to its last NUL.
    const std::size_t room = ProcessTitle("", "").argument_room();
    ASSERT_GE(room, 4u);
    // "u:" and its NUL take 3 bytes and the rest room - 4, so the text has room - 1 bytes and its
    // final NUL fills the area exactly.
    const std::string text = std::string("u:") + '\0' + std::string(room - 4, 'x');
    const ProcessTitle title(text, "helper");
    ASSERT_EQ(title.argument_room(), text.size() + 1);
    ASSERT_GE(title.room(), title.argument_room());
    bool shown = false;
    const std::string cmdline = shown_by_child(title, false, shown);
    EXPECT_TRUE(shown);
    EXPECT_EQ(cmdline.substr(0, text.size() + 1), text + '\0') << "each argument";
    EXPECT_EQ(cmdline.find_first_not_of('\0', text.size()), std::string::npos)
        << "nothing of this process's arguments is left";
    EXPECT_NE(first_of(test_support::read_file("/proc/self/cmdline")), "u:")
        << "this process shows its own";

    // Starts as true so that the check fails unless the helper really reports that an empty title
    // shows nothing.
    bool nothing = true;
    shown_by_child(ProcessTitle(), false, nothing);
    EXPECT_FALSE(nothing);
}

TEST(ProcessTitle, ATextLongerThanTheAreaIsShownWholeWhereTheKernelLetsItBePointedAt)
{
    const std::string text =
        "unit: helper of" + std::string(1, '\0') + std::string(ProcessTitle("", "").room(), 'x');
    const ProcessTitle title(text, "helper");
    ASSERT_GE(text.size(), title.room());
    // The kernel's checkpoint and restore lets a process point its command line elsewhere.
    unsigned int map_size = 0;
    // This request only asks for the size of the kernel's structure and changes nothing; it fails
    // where the kernel lacks the feature.
    const bool may_point = ::prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, &map_size, 0, 0) == 0;
    for (const bool as_nobody : {false, true}) {
        if (as_nobody && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
        bool shown = false;
        const std::string cmdline = shown_by_child(title, as_nobody, shown);
        // Succeeds either way: where pointing elsewhere is impossible, the short title is shown
        // instead of a cut text.
        EXPECT_TRUE(shown);
        if (may_point)
            EXPECT_EQ(cmdline, text + '\0');
        else
            EXPECT_EQ(first_of(cmdline), "helper");
    }
}
