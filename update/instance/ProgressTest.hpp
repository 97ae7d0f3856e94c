#pragma once

#include "instance/InstanceSearch.hpp"
#include "util/UdpSocketOwner.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// Whether the kernel shows an instance of a program hung: no progress seen in two samples
// at least a few seconds apart. Hung means that the socket which takes the program's
// datagrams has some waiting and no fewer at the second sample, that no process holding it
// used processor time (all its threads) or gave the processor up by itself (a voluntary
// context switch, as a wait on anything does), and that a probe sent at the first sample
// was not answered by the second. A program that reads its datagrams is not hung, whatever
// becomes of its answers, and neither is one whose processor time grows, which may be
// reading a flood or spinning. A full queue proves nothing by itself: a flood fills the
// queue of a live program that waits for something else now and then, and its probes are
// dropped. So when the socket's queue was full at a sample, or it dropped datagrams between
// them, the samples prove a hang only once they are a longer span apart, in which a live
// program reads or wakes. A process that is stopped, traced or frozen is never taken for
// hung: whoever stopped it may mean to go on with it.
class ProgressTest {
public:
    typedef std::chrono::steady_clock Clock;

    // What one process showed.
    struct ProcessSample {
        pid_t pid = 0;
        // Whether it could be read: false once it has gone.
        bool read = false;
        char state = '?';
        pid_t tracer = 0;
        bool frozen = false;
        std::uint64_t cpu_ticks = 0;
        std::uint64_t switches = 0;
    };
    // One sample of the instance: when, its socket, the bytes waiting there, the socket's
    // memory (what its queue takes, the most it may take, the datagrams dropped so far), its
    // processes.
    struct Sample {
        Clock::time_point at;
        ino_t socket = 0;
        std::uint32_t receive_queue = 0;
        std::uint32_t receive_memory = 0;
        std::uint32_t receive_buffer = 0;
        std::uint32_t drops = 0;
        std::vector<ProcessSample> processes;
    };

    // The most threads of one process read for a sample; a process of more is taken for one
    // that makes progress.
    static const std::size_t THREAD_LIMIT = 4096;

    // Reads one process, through the folder kept of it.
    static ProcessSample read(pid_t pid, const ProcessFolder& folder);
    // Takes a sample now of socket (as the kernel listed it) and of the processes holding it.
    static Sample take(const UdpSocketRow& socket,
                       const std::vector<InstanceSearch::Holder>& holders);
    // Why a process must not be signalled for what it shows (stopped, traced, frozen); empty
    // when nothing keeps it from it.
    static std::string why_kept(const ProcessSample& process);
    // Why the instance is not hung by the two samples, the first taken least_gap or more
    // before the second, and whether the probe of the first was answered; empty when it is
    // hung.
    static std::string why_not_hung(const Sample& first, const Sample& second, bool answered,
                                    Clock::duration least_gap);
    // Why two samples that show no progress prove no hang yet: the socket's queue was full at
    // one of them (its memory over its buffer) or it dropped datagrams between them, and they
    // are less than full_span apart; empty when they prove it.
    static std::string why_not_yet(const Sample& first, const Sample& latest,
                                   Clock::duration full_span);
};

} // namespace update
} // namespace orvantis
