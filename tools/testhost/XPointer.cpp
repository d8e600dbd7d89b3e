/*
 * Runs xdotool as a child process while pumping the message loop, so the plug-in handles pointer
 * and key events as they arrive; clicking and typing chain such runs, with error holding the
 * reason from the run that failed.
 */
#include "XPointer.h"

#include "HostChecks.h"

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
    // Pumping instead of blocking keeps the window responsive; a run still going after 10 s is
    // killed.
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

bool clickAt (juce::Point<int> screen, juce::String& error)
{
    return xdotool ({ "mousemove", juce::String (screen.x), juce::String (screen.y), "click", "1" }, error);
}

bool typeInto (juce::Point<int> field, const juce::String& text, juce::String& error)
{
    // The chain stops at the first failing step, whose message stays in error.
    return clickAt (field, error) && xdotool ({ "key", "ctrl+a" }, error) && xdotool ({ "type", "--", text }, error) && xdotool ({ "key", "Return" }, error);
}
