/*
 * Measures what each processBlock call of the Quorvane bundle costs, against the pass-through
 * floor bundle, with both hosted in this process. Each Subject owns one hosted instance, which is
 * created, prepared and destroyed on the message thread. The calling thread then drives it through
 * batch, timed with thread CPU time, and through countPerBlock, which wraps each call in the
 * CallCounter window. runAudioBench pins the thread and loops over both MIDI cases and three block
 * sizes. For each, it prepares both subjects, warms them, alternates timed batches and reports
 * medians, per-pair ratios and per-block counts.
 */
#include "Benches.h"
#include "CallCounter.h"
#include "Report.h"

#include "BundleHost.h"
#include "HostMeasures.h"

#include <sched.h>

#include <ctime>

namespace bench
{
namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlocksPerBatch = 1000;

// This is the calling thread's CPU clock, not wall time, so time the thread spends descheduled is
// left out. For example, 2 s and 500 ns give 2000000500.
int64_t threadNanoseconds()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t> (t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One plug-in as the host runs it: its instance, its buffers and the MIDI of each block.
class Subject
{
public:
    // The instance is made on the message thread at 48 kHz with a 512-sample maximum block. If
    // creation fails, plugin stays null, which isLoaded reports; every other method assumes that
    // check was made.
    explicit Subject (const juce::File& bundle)
        : host (bundle)
    {
        qtools::onMessageThread ([this] { plugin = host.createInstance (kSampleRate, 512); });
    }

    // The instance is destroyed on the message thread, where it was made. host is declared before
    // plugin, so host is still alive here and is destroyed only after the instance.
    ~Subject()
    {
        qtools::onMessageThread ([this] { plugin.reset(); });
    }

    bool isLoaded() const noexcept { return plugin != nullptr; }
    juce::String error() const { return host.getError(); }

    // Calling releaseResources before prepareToPlay lets one instance be prepared again at each
    // new block size.
    void prepare (int size)
    {
        blockSize = size;
        qtools::onMessageThread ([this] {
            plugin->releaseResources();
            plugin->setPlayHead (&playHead);
            plugin->prepareToPlay (kSampleRate, blockSize);
        });
        buffer.setSize (2, blockSize);
        // Seed 1 gives both subjects the same samples, each in [-1, 1).
        juce::Random random (1);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);
        // Space is reserved up front so that a block's single note-on fits without the buffer
        // growing.
        midi.ensureSize (256);
    }

    // Undoes prepare on the message thread and detaches the play head, which is a member of this
    // Subject.
    void release()
    {
        qtools::onMessageThread ([this] {
            plugin->releaseResources();
            plugin->setPlayHead (nullptr);
        });
    }

    // One block; with notes, a note-on that changes the snapshot number every time.
    void block (bool withNote)
    {
        midi.clear();
        // blocks starts at 0, so the notes go 61, 60, 61 and so on: each block's note differs from
        // the one before.
        if (withNote)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + (++blocks & 1), (juce::uint8) 100), 0);
        plugin->processBlock (buffer, midi);
    }

    // Mean CPU time of one block over a batch, in nanoseconds.
    double batch (bool withNote)
    {
        // For example, 3.2 ms of thread CPU over 1000 blocks gives a mean of 3200 ns per block.
        const auto start = threadNanoseconds();
        for (int i = 0; i < kBlocksPerBatch; ++i)
            block (withNote);
        return static_cast<double> (threadNanoseconds() - start) / kBlocksPerBatch;
    }

    // What the call itself allocates and locks, per block.
    CallCounts countPerBlock (bool withNote, int blocksToCount)
    {
        CallCounts total;
        for (int i = 0; i < blocksToCount; ++i)
        {
            // The MIDI is filled before startCounting, so only the processBlock call falls inside
            // the counted window.
            midi.clear();
            if (withNote)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60 + (++blocks & 1), (juce::uint8) 100), 0);
            startCounting();
            plugin->processBlock (buffer, midi);
            const auto c = stopCounting();
            total.allocations += c.allocations;
            total.locks += c.locks;
            total.wakes += c.wakes;
        }
        return total;
    }

private:
    BundleHost host;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    qtools::DawPlayHead playHead;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int blockSize = 512;
    // Shared by block and countPerBlock, so the note alternation carries on across batches and
    // counting.
    uint64_t blocks = 0;
};

// For example, 3000 allocations over 2000 blocks gives "1.50".
std::string perBlock (uint64_t count, int blocks)
{
    return fixed (static_cast<double> (count) / blocks, 2);
}
} // namespace

int runAudioBench (const juce::File& quorvaneBundle, const juce::File& floorBundle, int rounds)
{
    // Both bundles load before anything is measured; if either fails, both errors go into the
    // report.
    Subject quorvane (quorvaneBundle), floor (floorBundle);
    if (! quorvane.isLoaded() || ! floor.isLoaded())
    {
        paragraph ("audio path: could not load the bundles: " + (quorvane.error() + " " + floor.error()).toStdString());
        return 1;
    }

    // One core for the whole measurement, as a DAW's audio thread would have: a thread that
    // moves between cores takes its caches' misses into the figures.
    cpu_set_t one;
    CPU_ZERO (&one);
    // Pins the thread to whichever core it is on now. If sched_getcpu or sched_setaffinity fails,
    // pinned is false, measuring goes on unpinned and the report leaves out the pinned sentence.
    const int core = sched_getcpu();
    if (core >= 0)
        CPU_SET (static_cast<size_t> (core), &one);
    const bool pinned = core >= 0 && sched_setaffinity (0, sizeof (one), &one) == 0;

    heading ("1. Audio path: CPU time per processBlock");
    paragraph ("Both bundles loaded through JUCE's VST3 hosting in one process, stereo, 48 kHz, the transport "
               "playing at 128 bpm, noise in the buffers. CPU time of the calling thread (CLOCK_THREAD_CPUTIME_ID) "
               "over batches of " +
               std::to_string (kBlocksPerBatch) + " blocks, " + std::to_string (rounds) + " batches per plug-in and case, the two plug-ins alternating batch by batch so that "
                                                                                          "both see the same machine; the floor is the bare pass-through plug-in of bench/floor, built in the same tree with "
                                                                                          "the same flags. The time includes the host's and JUCE's VST3 wrapper's work on each block, which is the same "
                                                                                          "for both. With notes, every block carries a note-on that changes the snapshot number. " +
               std::string (pinned ? "The measuring thread is pinned to one core. " : "") + "Allocations and locks are counted on the calling thread around the processBlock call alone (malloc, calloc, "
                                                                                            "realloc; pthread mutex and rwlock locks and try-locks; condition-variable wake-ups), over 2000 blocks.");

    std::vector<std::vector<std::string>> rows, countRows;

    for (const bool withNote : { false, true })
    {
        for (const int size : { 32, 128, 512 })
        {
            // Both subjects are prepared for the same size before either is timed, and they stay
            // prepared through the warm-up and the rounds.
            quorvane.prepare (size);
            floor.prepare (size);

            for (int i = 0; i < 20; ++i) // warm caches, lazily built state and the core's clock
            {
                quorvane.batch (withNote);
                floor.batch (withNote);
            }

            std::vector<double> q, f, ratios;
            for (int r = 0; r < rounds; ++r)
            {
                double qt = 0, ft = 0;
                // Even rounds time Quorvane first and odd rounds the floor first, so neither
                // plug-in always runs straight after the other's batch.
                if (r % 2 == 0)
                {
                    qt = quorvane.batch (withNote);
                    ft = floor.batch (withNote);
                }
                else
                {
                    ft = floor.batch (withNote);
                    qt = quorvane.batch (withNote);
                }
                q.push_back (qt);
                f.push_back (ft);
                // Each pair gives one ratio; for example, 1200 ns against 1000 ns gives 1.2. The
                // median and p10 to p90 of these ratios show the spread that the ratio of medians
                // hides.
                ratios.push_back (qt / ft);
            }

            const qtools::Distribution qd (q), fd (f), rd (ratios);
            // For example, medians of 1100 ns and 1000 ns give 1.100, which meets the 1.1 goal.
            // The goal is judged only in the no-MIDI case.
            const double ratio = qd.median() / fd.median();
            rows.push_back ({ std::to_string (size), withNote ? "note-on every block" : "no MIDI", spread (qd, "ns", 0), spread (fd, "ns", 0), fixed (ratio, 3), fixed (rd.median(), 3) + " (" + fixed (rd.at (0.1), 3) + " to " + fixed (rd.at (0.9), 3) + ")", withNote ? "none" : "at most 1.1: " + verdict (ratio <= 1.1) });

            constexpr int kCounted = 2000;
            const auto qc = quorvane.countPerBlock (withNote, kCounted);
            const auto fc = floor.countPerBlock (withNote, kCounted);
            if (! withNote)
            {
                summary ("1. processBlock, " + std::to_string (size) + " samples, no MIDI: CPU time against the floor", fixed (ratio, 3) + " (per batch pair " + fixed (rd.at (0.1), 2) + " to " + fixed (rd.at (0.9), 2) + ")", "at most 1.1: " + verdict (ratio <= 1.1));
                // The host's and wrapper's calls are counted for both plug-ins, so "none" means
                // Quorvane's counts equal the floor's over the same 2000 blocks.
                const bool none = qc.allocations == fc.allocations && qc.locks == fc.locks && qc.wakes == fc.wakes;
                summary ("1. processBlock, " + std::to_string (size) + " samples, no MIDI: allocations and locks the plug-in adds to the host's", std::to_string (qc.allocations - fc.allocations) + " allocations, " + std::to_string (qc.locks - fc.locks) + " locks in " + std::to_string (kCounted) + " blocks", "none: " + verdict (none));
            }
            countRows.push_back ({ std::to_string (size), withNote ? "note-on every block" : "no MIDI", perBlock (qc.allocations, kCounted), perBlock (fc.allocations, kCounted), perBlock (qc.locks, kCounted), perBlock (fc.locks, kCounted), perBlock (qc.wakes, kCounted), perBlock (fc.wakes, kCounted) });
        }
    }

    // Both subjects are released only after every size and MIDI case has run.
    quorvane.release();
    floor.release();

    table ({ "block", "MIDI", "Quorvane: median (p10 to p90)", "floor: median (p10 to p90)", "ratio of medians", "ratio per batch pair", "goal" }, rows);
    paragraph ("Per processBlock call, on the audio thread (host and wrapper included):");
    table ({ "block", "MIDI", "allocations, Quorvane", "allocations, floor", "locks, Quorvane", "locks, floor", "wake-ups, Quorvane", "wake-ups, floor" }, countRows);
    return 0;
}
} // namespace bench
