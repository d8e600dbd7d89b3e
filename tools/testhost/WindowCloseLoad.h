#pragma once

#include <juce_core/juce_core.h>

struct WindowCloseLoadOptions
{
    int tries = 4;
    // Instead of the watchdog ending the run at the first hang, the plug-in's thread gives up on
    // the host's lock after the hang bound, so that a run counts every deadlock.
    bool keepGoing = false;
};

// The plug-in's window on the X display named by DISPLAY, in a host that serialises its
// parameter model under one lock of its own (SerialisingHost), with the instance activated and
// the engine stand-in on loopback. Each try opens the window, types an object number into the
// stepper's field with real keys (xdotool), which opens a gesture of the plug-in's own, and closes
// the window at once: JUCE's wrapper then runs the plug-in's message thread, and its tick, on a
// thread of its own again. Within that gesture's 450 ms the host takes its lock, waits until the
// plug-in's thread waits for it (or 600 ms from the gesture's begin) and loads a state with
// another object number under it, as an undo or a preset does. No host call may hang (a watchdog
// ends the run after 5 s), the load's object number must hold, and the host must be able to pair
// every gesture and have none open once a try is over. Returns 0 when every check passed, 1 when
// one failed, and Watchdog::kHangExitCode when a call hung.
int runWindowCloseLoad (const juce::File& bundle, const juce::File& engineProgram, const WindowCloseLoadOptions& options);
