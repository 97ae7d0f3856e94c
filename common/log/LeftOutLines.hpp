#pragma once

#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvantis {

// The counts of the lines that a limiter or a budget left out, one for each kind, until
// they are written as "Left out similar lines:<n>,like:<kind>", followed, for lines about
// subjects (the programs or peers they name), by ",for:<s1>,...,<s8>" and ",and <k> more"
// when k of the n lines were about subjects not named. Every line left out is counted once,
// in the next count line of its kind. A count is written by its owner, at the latest by a
// flush that the owner's schedule runs DELAY after the first line counted.
class LeftOutLines {
public:
    typedef std::chrono::steady_clock Clock;
    // Runs a call once, after a delay.
    typedef boost::function<void(Clock::duration, const boost::function<void()>&)> Schedule;
    // The most subjects that one count line names.
    static constexpr std::size_t NAME_LIMIT = 8;
    // The most kinds counted at once; a further kind has every count written first.
    static constexpr std::size_t KIND_LIMIT = 64;
    // How long after the first line left out its count is flushed.
    static constexpr Clock::duration DELAY = std::chrono::seconds(3);

    LeftOutLines();
    // Writes the counts still held, while there is a log.
    ~LeftOutLines();
    LeftOutLines(const LeftOutLines&) = delete;
    LeftOutLines& operator=(const LeftOutLines&) = delete;

    // From now on a count that begins asks schedule to run flush DELAY later.
    void flush_by(const Schedule& schedule, const boost::function<void()>& flush);
    // Asks for a flush after delay, unless one is asked for already; nothing without a
    // schedule.
    void request_flush(Clock::duration delay);

    // A line of kind at level about subject (as the log writes it; empty: none) was left out
    // at now. The bytes of the counts that had to be written first to make room for a kind.
    std::uint64_t add(int level, const char* kind, const std::string& subject,
                      Clock::time_point now);
    bool empty() const { return counts_.empty(); }
    // The kinds counted.
    std::size_t kinds() const { return counts_.size(); }
    // Writes the count of kind, if any; the bytes written.
    std::uint64_t write(const std::string& kind);
    // Writes every count; the bytes written.
    std::uint64_t write_all();
    // Writes the count of kind (none: the oldest), then the others from the oldest while
    // they keep within limit bytes; the bytes written.
    std::uint64_t write_some(const char* kind, std::uint64_t limit);

private:
    // The lines of one kind left out since its last count line.
    struct Count {
        int level = 0;
        unsigned long lines = 0;
        // The first subjects left out, and the lines about the others.
        std::vector<std::string> names;
        unsigned long others = 0;
        Clock::time_point first;
    };
    typedef std::map<std::string, Count, std::less<>> CountMap;

    // Writes and forgets the count at entry; the bytes written.
    std::uint64_t write_entry(CountMap::iterator entry);
    // About how many bytes the count line of entry takes.
    static std::uint64_t size_of(const CountMap::value_type& entry);
    // The oldest count, or end.
    CountMap::iterator oldest();

    CountMap counts_;
    Schedule schedule_;
    boost::function<void()> flush_;
    // Whether a flush is asked for; a flush asked for runs only while this lives.
    std::shared_ptr<bool> flush_asked_;
};

} // namespace orvantis
