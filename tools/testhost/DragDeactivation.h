#pragma once

#include <juce_core/juce_core.h>

struct DragDeactivationOptions
{
    int tries = 30;
    // Instead of the watchdog ending the run at the first hang, the plug-in's thread gives up on
    // the host's lock after the hang bound, so that a run counts every deadlock.
    bool keepGoing = false;
    // The host's own work in its endEdit of "x" on the deactivating thread (an undo snapshot),
    // which keeps the deactivation between the gate's close and the knob's gesture end.
    int snapshotMs = 50;
};

// The plug-in's window on the X display named by DISPLAY, in a host that serialises its
// parameter model under one lock of its own (SerialisingHost): the user drags the width knob
// with the real pointer (xdotool) on the host's main thread, which runs the window and so is the
// plug-in's message thread, while a second host thread deactivates and reactivates the instance
// under the host's lock. Before each deactivation the engine stand-in moves the object, so that
// "x", of a lower index than the knob, has a gesture of the plug-in's own open; the host's
// endEdit of "x" on the deactivating thread takes an undo snapshot (50 ms by default). No host call may
// hang (a watchdog ends the run), and the host must be able to pair every gesture. Returns 0
// when every check passed, 1 when one failed, and Watchdog::kHangExitCode when a call hung.
int runDragDeactivation (const juce::File& bundle, const juce::File& engineProgram, const DragDeactivationOptions& options);
