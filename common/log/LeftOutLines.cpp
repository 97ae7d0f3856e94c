/*
 * Counts log lines that were held back, keyed by kind, and later writes one summary line for a
 * kind. An entry begins with the first omitted line and is erased when its count is written, so
 * the next omission starts afresh. The first entry in an empty map asks the owner's schedule for a
 * flush, and the owner's callback decides what to write. The writing methods return the bytes they
 * added to the log, so that a caller can charge them.
 */
#include "log/LeftOutLines.hpp"

#include "log/Logger.hpp"

#include <algorithm>

namespace orvantis {

constexpr LeftOutLines::Clock::duration LeftOutLines::DELAY;

LeftOutLines::LeftOutLines() : flush_asked_(std::make_shared<bool>(false)) {}

LeftOutLines::~LeftOutLines()
{
    if (logger_ready())
        write_all();
}

void LeftOutLines::flush_by(const Schedule& schedule, const boost::function<void()>& flush)
{
    schedule_ = schedule;
    flush_ = flush;
}

void LeftOutLines::request_flush(Clock::duration delay)
{
    if (!schedule_ || *flush_asked_)
        return;
    *flush_asked_ = true;
    // The scheduled call may outlive this object, so it holds only a weak reference to the flag:
    // once the object is gone, lock fails and flush is not run.
    const std::weak_ptr<bool> asked = flush_asked_;
    const boost::function<void()> flush = flush_;
    schedule_(delay, [asked, flush] {
        const std::shared_ptr<bool> alive = asked.lock();
        if (!alive)
            return;
        *alive = false;
        // The flag is cleared before this call, so that flush itself can ask for the next one.
        flush();
    });
}

std::uint64_t LeftOutLines::add(int level, const char* kind, const std::string& subject,
                                Clock::time_point now)
{
    std::uint64_t written = 0;
    CountMap::iterator found = counts_.find(kind);
    if (found == counts_.end()) {
        // Room is made before the insert, so the map never holds more than KIND_LIMIT kinds.
        if (counts_.size() >= KIND_LIMIT)
            written = write_all();
        if (counts_.empty())
            request_flush(DELAY);
        found = counts_.emplace(kind, Count()).first;
        found->second.first = now;
    }
    Count& count = found->second;
    count.level = level;
    ++count.lines;
    if (subject.empty())
        return written;
    if (std::find(count.names.begin(), count.names.end(), subject) != count.names.end())
        return written;
    // others counts lines, not subjects: a ninth subject left out twice adds 2, while a repeated
    // named one adds nothing.
    if (count.names.size() < NAME_LIMIT)
        count.names.push_back(subject);
    else
        ++count.others;
    return written;
}

std::uint64_t LeftOutLines::write_entry(CountMap::iterator entry)
{
    const Count& count = entry->second;
    std::uint64_t written = 0;
    if (should_log(count.level)) {
        const std::uint64_t before = get_log_stream().bytes();
        LogStream& stream = get_log_stream();
        stream.begin_line(count.level);
        stream << "Left out similar lines:" << count.lines << ",like:" << entry->first;
        for (std::size_t n = 0; n < count.names.size(); ++n)
            stream << (n == 0 ? ",for:" : ",") << count.names[n];
        if (count.others > 0)
            stream << ",and " << count.others << " more";
        stream.end_line();
        written = get_log_stream().bytes() - before;
    }
    // count refers into this entry, so erasing comes last. A count whose level is not logged is
    // dropped too, with 0 bytes.
    counts_.erase(entry);
    return written;
}

std::uint64_t LeftOutLines::write(const std::string& kind)
{
    const CountMap::iterator found = counts_.find(kind);
    return found == counts_.end() ? 0 : write_entry(found);
}

std::uint64_t LeftOutLines::write_all()
{
    std::uint64_t written = 0;
    while (!counts_.empty())
        written += write_entry(oldest());
    return written;
}

std::uint64_t LeftOutLines::write_some(const char* kind, std::uint64_t limit)
{
    std::uint64_t written = kind ? write(kind) : 0;
    // One count goes out even when it is larger than limit, so that a large one cannot block the
    // others for good.
    if (written == 0 && !counts_.empty())
        written = write_entry(oldest());
    while (!counts_.empty()) {
        const CountMap::iterator next = oldest();
        if (written + size_of(*next) > limit)
            break;
        written += write_entry(next);
    }
    return written;
}

std::uint64_t LeftOutLines::size_of(const CountMap::value_type& entry)
{
    // The level's prefix, the fixed texts and the numbers take about 80 bytes; a text only
    // grows when its control characters are written out.
    std::uint64_t size = 80 + entry.first.size();
    for (const std::string& name : entry.second.names)
        size += name.size() + 1;
    return size;
}

LeftOutLines::CountMap::iterator LeftOutLines::oldest()
{
    // The map is ordered by kind, so age needs a scan of the start times.
    return std::min_element(counts_.begin(), counts_.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
    });
}

} // namespace orvantis
