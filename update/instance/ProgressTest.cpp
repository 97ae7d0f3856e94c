/*
 * Judges from two samples, taken some time apart, whether a program has stopped making progress. A
 * sample joins the counters of its socket with what each holder's process folder shows, and the
 * tests compare such samples without reading the system again. Each test answers with the reason
 * against a verdict, and an empty string means that it found none. The code keeps no state between
 * calls, so the caller holds the first sample and passes it back with a later one.
 */
#include "instance/ProgressTest.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

std::string of_process(const char* what, pid_t pid)
{
    return std::string(what) + std::to_string(pid);
}

const ProgressTest::ProcessSample* find(const ProgressTest::Sample& sample, pid_t pid)
{
    const auto found = std::find_if(
        sample.processes.begin(), sample.processes.end(),
        [pid](const ProgressTest::ProcessSample& process) { return process.pid == pid; });
    // The pointer leads into the sample's own vector, so it is good only while that sample lives
    // unchanged.
    return found == sample.processes.end() ? nullptr : &*found;
}

// Whether the socket's queue took more than its buffer at the sample: the kernel drops what
// comes then.
bool full(const ProgressTest::Sample& sample)
{
    return sample.receive_memory > sample.receive_buffer;
}

// A span for the log: in seconds when whole, else in milliseconds.
std::string span_text(ProgressTest::Clock::duration span)
{
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    // 5000 ms gives "5 s" and 1500 ms gives "1500 ms"; a part below a millisecond is cut off
    // before this test.
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

} // namespace

ProgressTest::ProcessSample ProgressTest::read(pid_t pid, const ProcessFolder& folder)
{
    ProcessSample sample;
    sample.pid = pid;
    ProcessStat stat;
    // A failed read returns with read still false and the pid already set, so why_not_hung can
    // refuse the verdict and name the process.
    if (!folder.read_stat(stat) || !folder.read_tracer(sample.tracer) ||
        !folder.read_voluntary_switches(THREAD_LIMIT, sample.switches))
        return sample;
    sample.state = stat.state;
    sample.cpu_ticks = stat.cpu_ticks;
    sample.frozen = folder.in_frozen_cgroup();
    // A zombie has ended: it holds nothing any more.
    sample.read = stat.state != 'Z' && stat.state != 'X';
    return sample;
}

ProgressTest::Sample ProgressTest::take(const UdpSocketRow& socket,
                                        const std::vector<InstanceSearch::Holder>& holders)
{
    Sample sample;
    sample.at = Clock::now();
    sample.socket = socket.inode;
    sample.receive_queue = socket.receive_queue;
    sample.receive_memory = socket.receive_memory;
    sample.receive_buffer = socket.receive_buffer;
    sample.drops = socket.drops;
    for (const InstanceSearch::Holder& holder : holders)
        sample.processes.push_back(read(holder.pid, *holder.folder));
    return sample;
}

std::string ProgressTest::why_kept(const ProcessSample& process)
{
    if (process.state == 'T' || process.state == 't')
        return of_process("it is stopped, process ", process.pid);
    if (process.tracer != 0)
        return of_process("it is traced, process ", process.pid);
    if (process.frozen)
        return of_process("its control group is frozen, process ", process.pid);
    return std::string();
}

std::string ProgressTest::why_not_hung(const Sample& first, const Sample& second, bool answered,
                                       Clock::duration least_gap)
{
    // An empty second sample needs no test here: the loop over the first one's processes then
    // finds no match and refuses.
    if (first.processes.empty())
        return "no process of the program holds its socket";
    // A stop, tracer or freeze at either sample is enough to refuse, and it is looked for before
    // the counters, which stand still for a stopped process too.
    for (const Sample* sample : {&first, &second})
        for (const ProcessSample& process : sample->processes) {
            const std::string kept = why_kept(process);
            if (!kept.empty())
                return kept;
        }
    // The queue lengths below compare only within one socket, so a changed inode ends the
    // comparison.
    if (second.socket != first.socket)
        return "another socket takes the datagrams of its port now";
    if (second.at - first.at < least_gap)
        return "the samples came too close together";
    if (answered)
        return "it answered a probe";
    if (first.receive_queue == 0 || second.receive_queue == 0)
        return "it reads its datagrams: none wait in its socket";
    // With 400 bytes waiting and then 300, something was read; 400 and then 400 or 900 shows no
    // reading, and the processes' counters decide.
    if (second.receive_queue < first.receive_queue)
        return "it reads its datagrams: fewer wait in its socket";
    for (const ProcessSample& before : first.processes) {
        // Matched by pid, since the two samples may list their processes in different orders.
        const ProcessSample* after = find(second, before.pid);
        if (!before.read || !after || !after->read)
            return of_process("a process of it has ended or could not be read, process ",
                              before.pid);
        // Any difference counts as progress: 120 ticks and then 121 in a single process clears the
        // whole instance.
        if (after->cpu_ticks != before.cpu_ticks)
            return of_process("its processor time grows (it may be reading a flood, or spin), "
                              "process ",
                              before.pid);
        if (after->switches != before.switches)
            return of_process("it gives the processor up by itself (it waits and wakes), "
                              "process ",
                              before.pid);
    }
    return std::string();
}

std::string ProgressTest::why_not_yet(const Sample& first, const Sample& latest,
                                      Clock::duration full_span)
{
    // A full queue or drops matter only below full_span. With a span of 60 s, samples 20 s apart
    // with a full queue are put off, while at exactly 60 s they are accepted.
    if (latest.at - first.at >= full_span)
        return std::string();
    const std::string rule =
        ": it is hung only after " + span_text(full_span) + " without progress";
    if (full(first) || full(latest))
        return "its socket's queue is full" + rule;
    // Tested for a difference, not for growth, so a 32-bit counter that wrapped past zero still
    // shows the drops.
    if (latest.drops != first.drops)
        return "its socket drops datagrams" + rule;
    return std::string();
}

} // namespace update
} // namespace orvantis
