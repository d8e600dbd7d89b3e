#pragma once

#include "MessageHandler.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

namespace quorv
{
class CPlugin;
}

namespace quorv::test
{
// Activates an instance as a DAW does once it has set the instance up (prepareToPlay): from
// then on the engine's changes and the tick's gesture ends reach it, as in a host.
void hostActivates (CPlugin& plugin);

// Waits, with a deadline, until cond holds; pumps JUCE's message loop meanwhile, since the
// test thread is the message thread.
bool waitUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds (10));

// Whether the helpers below run JUCE's message loop while they wait. Holding it keeps every
// timer of the test thread (a window's refresh) from taking anything out of the pending sets.
enum class MessageLoop
{
    run,
    hold
};

// Waits until the hub's worker has sorted every post made before this call. Uses the one
// type that nothing in the system posts as a marker.
void settle (QV_MessageHandler& hub, MessageLoop loop = MessageLoop::run);

// Empties all three pending sets.
void drain (QV_MessageHandler& hub, MessageLoop loop = MessageLoop::run);

// Runs the message loop until every message posted before this call has been delivered
// (asynchronous change reports of controls among them). On a busy machine some posted later,
// a window's refresh among them, may be delivered too.
void flushMessages();

// The source of a type's pending posts, read from which sets hold it (valid when one source
// posted it since the last drain): sets 0, 1, 2 for the window, 0 and 2 for the host, 0 and 1
// for the engine link.
std::optional<DataChangeSource> pendingSource (QV_MessageHandler& hub, DataChangeType type);

// A clock that plays a script of readings, then repeats the last one.
struct ScriptedClock
{
    static inline std::vector<std::time_t> readings;
    static inline size_t reads = 0;

    static std::time_t read()
    {
        const auto value = readings[std::min (reads, readings.size() - 1)];
        ++reads;
        return value;
    }

    static void play (std::vector<std::time_t> script)
    {
        readings = std::move (script);
        reads = 0;
    }
};

// Counts the host gestures a parameter opens and closes.
class GestureRecorder final : public juce::AudioProcessorParameter::Listener
{
public:
    explicit GestureRecorder (juce::AudioProcessorParameter& p);
    ~GestureRecorder() override;

    void parameterValueChanged (int, float) override { ++values; }
    void parameterGestureChanged (int, bool starting) override { ++(starting ? begins : ends); }

    int begins = 0, ends = 0, values = 0;

private:
    juce::AudioProcessorParameter& parameter;
};
} // namespace quorv::test
