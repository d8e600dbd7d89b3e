#pragma once

#include <juce_core/juce_core.h>

struct SerialisedOptions
{
    juce::StringArray scenarios; // empty: every one, in order
    int tries = 6;
    int seconds = 3; // how long audio plays, and how long the load storm lasts
    bool keepGoing = false;
};

// The scenarios, one "name: what it does" line each, in the order they run.
juce::StringArray serialisedScenarios();

// The real bundle in a host that serialises its IComponentHandler calls under one lock of its own
// and holds that lock around its own calls into the plug-in, while the engine stand-in floods the
// plug-in with replies: no host call may hang, a save keeps the link's address, the audio thread
// goes on while the host holds its lock, and the host can pair every gesture. A watchdog ends the
// run when a host call hangs. Returns 0 when every check passed, 1 when one failed, and
// Watchdog::kHangExitCode when a call hung.
int runSerialised (const juce::File& bundle, const juce::File& engineProgram, const SerialisedOptions& options);
