#include "TestHelpers.h"

#include <thread>

namespace quorv::test
{
bool waitUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! cond())
    {
        if (std::chrono::steady_clock::now() >= end)
            return cond();

        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (1);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

void settle (QV_MessageHandler& hub)
{
    hub.setParameterChanged (DataChangeSource::Editor, DataChangeType::Reserved);
    waitUntil ([&] { return hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Reserved); });
    for (int s = 0; s < kNumDataChangeSources; ++s)
        hub.popParameterChanged (static_cast<DataChangeSource> (s), DataChangeType::Reserved);
}

void drain (QV_MessageHandler& hub)
{
    settle (hub);
    for (int s = 0; s < kNumDataChangeSources; ++s)
        for (int t = 0; t < kNumDataChangeTypes; ++t)
            hub.popParameterChanged (static_cast<DataChangeSource> (s), static_cast<DataChangeType> (t));
}

std::optional<DataChangeSource> pendingSource (QV_MessageHandler& hub, DataChangeType type)
{
    const bool in0 = hub.isParameterChanged (DataChangeSource::Editor, type);
    const bool in1 = hub.isParameterChanged (DataChangeSource::Processor, type);
    const bool in2 = hub.isParameterChanged (DataChangeSource::Remote, type);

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
