#pragma once

#include "HostChecks.h"

// The plug-in's window in a real top-level window on the X display named by DISPLAY: its size,
// whether the host can resize it, a drag of the first ball with real pointer events (through
// xdotool) that the engine stand-in must see as a position datagram, and text typed into the
// level field with real keys: what is no number must reach neither the host nor the engine. Then
// the host activates the instance and loads a state on the window's thread: every gesture end
// the host hears must follow its begin.
struct WindowCheckOptions
{
    // The stand-in's record (quorvane-engine --record); without one, the datagram is not awaited.
    juce::File engineRecord;
    int timeoutSeconds = 30;
};

int runWindowCheck (const juce::File& bundle, const WindowCheckOptions& options, CheckReport& report);
