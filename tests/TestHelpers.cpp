/*
 * Implements the test helpers that wait on the message hub and the message loop. waitFor polls a
 * condition about every millisecond, running the JUCE loop when asked to and on the message
 * thread, and sleeping otherwise. settle posts the Reserved marker and waits for it to show up;
 * drain adds emptying all sets, and pendingSource works out a type's source from which sets hold
 * it.
 */
#include "TestHelpers.h"

#include "PluginProcessor.h"

#include <atomic>
#include <memory>
#include <thread>

namespace quorv::test
{
namespace
{
bool waitFor (const std::function<bool()>& cond, std::chrono::milliseconds deadline, MessageLoop loop)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! cond())
    {
        if (std::chrono::steady_clock::now() >= end)
            return cond();

        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (loop == MessageLoop::run && mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (1);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
} // namespace

void hostActivates (CPlugin& plugin)
{
    plugin.prepareToPlay (48000.0, 512);
}

bool waitUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    return waitFor (cond, deadline, MessageLoop::run);
}

void settle (QV_MessageHandler& hub, MessageLoop loop)
{
    hub.setParameterChanged (DataChangeSource::Editor, DataChangeType::Reserved);
    // Waits up to ten seconds for the marker to reach the Editor set, then removes it from every
    // set so that it never looks like a real change.
    waitFor ([&] { return hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Reserved); }, std::chrono::seconds (10), loop);
    for (int s = 0; s < kNumDataChangeSources; ++s)
        hub.popParameterChanged (static_cast<DataChangeSource> (s), DataChangeType::Reserved);
}

void flushMessages()
{
    // Messages are delivered in the order they were posted.
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    // The shared flag stays alive even if the wait times out before the message is delivered.
    juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    waitUntil ([&] { return delivered->load(); });
}

void drain (QV_MessageHandler& hub, MessageLoop loop)
{
    settle (hub, loop);
    for (int s = 0; s < kNumDataChangeSources; ++s)
        for (int t = 0; t < kNumDataChangeTypes; ++t)
            hub.popParameterChanged (static_cast<DataChangeSource> (s), static_cast<DataChangeType> (t));
}

std::optional<DataChangeSource> pendingSource (QV_MessageHandler& hub, DataChangeType type)
{
    const bool in0 = hub.isParameterChanged (DataChangeSource::Editor, type);
    const bool in1 = hub.isParameterChanged (DataChangeSource::Processor, type);
    const bool in2 = hub.isParameterChanged (DataChangeSource::Remote, type);

    // Checked from the most sets to the fewest, so a type held in all three is taken as the
    // window's before either two-set case is tested.
    if (in0 && in1 && in2)
        return DataChangeSource::Editor;
    if (in0 && in2)
        return DataChangeSource::Processor;
    if (in0 && in1)
        return DataChangeSource::Remote;
    return std::nullopt;
}

GestureRecorder::GestureRecorder (juce::AudioProcessorParameter& p)
    : parameter (p)
{
    parameter.addListener (this);
}

GestureRecorder::~GestureRecorder()
{
    parameter.removeListener (this);
}
} // namespace quorv::test
