#pragma once

// What the test host and the benchmarks measure on the real bundle, shared so that both report
// the same figures: a DAW's audio thread, the message loop a DAW runs, a host change to its
// datagram at the engine's port, and the time until discovery targets an engine.

#include "BundleHost.h"
#include "Distribution.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qtools
{
// A DAW's transport: a fixed tempo, playing.
class DawPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;
};

// A DAW's audio thread: one block for every instance, in turn, every block's duration, on a
// thread of its own. Queued note-ons go into the next block of every instance. The start of
// every block is kept, so a measurement can tell which block carried a host change to the
// plug-in (while the transport plays, JUCE's VST3 hosting hands automation over with the next
// block).
class HostAudioThread
{
public:
    HostAudioThread (std::vector<juce::AudioPluginInstance*> instances, double sampleRate = 48000.0, int blockSize = 512);
    ~HostAudioThread();

    HostAudioThread (const HostAudioThread&) = delete;
    HostAudioThread& operator= (const HostAudioThread&) = delete;

    void queueNoteOn (int note);

    // From the next block on, every block carries a note-on of `note` (0: none), as a dense
    // MIDI track plays.
    void setNoteOnEveryBlock (int note) noexcept { everyBlockNote = note; }

    // The start of the first block that began at or after `time`, once one has.
    std::optional<Clock::time_point> firstBlockStartAfter (Clock::time_point time) const;

    // Blocks that every instance has processed.
    uint64_t completedBlocks() const noexcept { return completed.load(); }

    // The instances' process() calls so far: the longest, and those that took longer than a
    // block lasts (the host's output would drop out).
    struct ProcessTimes
    {
        double longestMs = 0;
        uint64_t longerThanABlock = 0;
        uint64_t calls = 0;
    };

    ProcessTimes processTimes() const noexcept;

private:
    void run();

    std::vector<juce::AudioPluginInstance*> plugins;
    const int blockSize;
    const std::chrono::nanoseconds period;
    DawPlayHead playHead;
    std::mutex midiMutex;
    juce::MidiBuffer pending;
    std::atomic<bool> running { true };

    static constexpr size_t kKeptStarts = 64;
    std::array<std::atomic<int64_t>, kKeptStarts> starts {};
    std::atomic<uint64_t> blocks { 0 };
    std::atomic<uint64_t> completed { 0 };
    std::atomic<int> everyBlockNote { 0 };
    std::atomic<int64_t> longestCall { 0 }; // nanoseconds
    std::atomic<uint64_t> slowCalls { 0 };
    std::atomic<uint64_t> calls { 0 };

    std::thread thread;
};

// Runs `job` on a thread of its own while the calling thread, JUCE's message thread, runs the
// message loop as a DAW's main thread does (blocking until the next event, so that timers and
// replies are dispatched as soon as they are due); returns the job's result once it ends.
// Once per process: JUCE's message loop takes no more messages after it has been stopped.
int runBesideMessageLoop (std::function<int()> job);

// Runs `work` on the message thread and waits for it; for jobs started by runBesideMessageLoop.
void onMessageThread (std::function<void()> work);

// A UDP socket bound to 127.0.0.1:port, standing in for the engine's receiving side; -1 when
// the port cannot be bound.
int bindLoopbackUdp (int port);

struct ChangeLatency
{
    double hostToDatagramMs = 0;  // from the host's change to the datagram at the engine's port
    double blockToDatagramMs = 0; // from the start of the block that handed the change over
};

// Moves the instance's "width" (object 1) `changes` times, at random points of the send tick,
// and times each change to its datagram at `engineSocket`; changes whose datagram does not come
// within 500 ms are left out. Call from a job of runBesideMessageLoop.
std::vector<ChangeLatency> measureChangeLatency (juce::AudioPluginInstance& plugin, const HostAudioThread& audio, int engineSocket, int changes);

// The time from the first instance's creation (which starts the controller and its discovery)
// until the plug-in targets an engine other than the default one, and that engine's address.
struct DiscoveryResult
{
    juce::String address;
    double milliseconds = 0;
};

std::optional<DiscoveryResult> measureDiscovery (BundleHost& host, std::chrono::seconds limit);
} // namespace qtools
