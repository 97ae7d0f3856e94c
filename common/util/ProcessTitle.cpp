#include "util/ProcessTitle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvantis {

namespace {

// The numbers of this process's stat (the kernel shows a process its own layout), by
// field number from 1; empty when it cannot be read.
std::vector<unsigned long> read_own_stat()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    if (!std::getline(stat, text))
        return {};
    // The command name, in parentheses, may hold blanks: the fields after it from 3 on.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return {};
    std::vector<unsigned long> fields(3, 0);
    std::istringstream rest(text.substr(name_end + 1));
    std::string field;
    while (rest >> field)
        fields.push_back(std::strtoul(field.c_str(), nullptr, 10));
    return fields;
}

// Fields of stat.
enum StatField {
    START_CODE = 26,
    END_CODE = 27,
    START_STACK = 28,
    START_DATA = 45,
    END_DATA = 46,
    START_BRK = 47,
    ARG_START = 48,
    ARG_END = 49,
    ENV_START = 50,
    ENV_END = 51
};

} // namespace

ProcessTitle::ProcessTitle(const std::string& text, const std::string& short_text)
    : text_(text), short_text_(short_text)
{
    const std::vector<unsigned long> stat = read_own_stat();
    if (stat.size() <= ENV_END || stat[ARG_START] == 0 || stat[ARG_START] >= stat[ARG_END])
        return;
    map_.start_code = stat[START_CODE];
    map_.end_code = stat[END_CODE];
    map_.start_stack = stat[START_STACK];
    map_.start_data = stat[START_DATA];
    map_.end_data = stat[END_DATA];
    map_.start_brk = stat[START_BRK];
    map_.arg_start = stat[ARG_START];
    map_.arg_end = stat[ARG_END];
    map_.env_start = stat[ENV_START];
    map_.env_end = stat[ENV_END];
    map_.exe_fd = static_cast<__u32>(-1); // the executable stays
    // The kernel shows a command line written on past the arguments only when the
    // environment follows them at once.
    const unsigned long end = map_.env_start == map_.arg_end && map_.env_end > map_.env_start
                                  ? map_.env_end
                                  : map_.arg_end;
    area_ = reinterpret_cast<char*>(map_.arg_start);
    argument_room_ = map_.arg_end - map_.arg_start;
    room_ = end - map_.arg_start;
}

bool ProcessTitle::show() const
{
    if (text_.empty() || area_ == nullptr)
        return false;
    // Within the arguments' own area the kernel shows every argument; written on past it,
    // only the first.
    if (text_.size() < argument_room_) {
        write_over_area(text_, argument_room_);
        return true;
    }
    if (point_at_text())
        return true;
    write_over_area(short_text_, room_);
    return true;
}

bool ProcessTitle::point_at_text() const
{
    prctl_mm_map map = map_;
    map.brk = static_cast<__u64>(::syscall(SYS_brk, 0));
    map.arg_start = reinterpret_cast<unsigned long>(text_.c_str());
    map.arg_end = map.arg_start + text_.size() + 1;
    return ::prctl(PR_SET_MM, PR_SET_MM_MAP, reinterpret_cast<unsigned long>(&map), sizeof map,
                   0) == 0;
}

void ProcessTitle::write_over_area(const std::string& text, std::size_t room) const
{
    const std::size_t size = std::min(text.size(), room - 1);
    std::memcpy(area_, text.data(), size);
    std::memset(area_ + size, 0, room - size);
}

} // namespace orvantis
