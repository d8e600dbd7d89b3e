#include "XPointer.h"

#include <juce_events/juce_events.h>

bool pumpUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! cond())
    {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

bool xdotool (const juce::StringArray& args, juce::String& error)
{
    juce::ChildProcess process;
    juce::StringArray command ("xdotool");
    command.addArray (args);
    if (! process.start (command, juce::ChildProcess::wantStdErr))
    {
        error = "xdotool could not be started";
        return false;
    }
    if (! pumpUntil ([&] { return ! process.isRunning(); }, std::chrono::seconds (10)))
    {
        process.kill();
        error = "xdotool did not finish";
        return false;
    }
    if (process.getExitCode() != 0)
    {
        error = "xdotool " + args.joinIntoString (" ") + ": " + process.readAllProcessOutput().trim();
        return false;
    }
    return true;
}
