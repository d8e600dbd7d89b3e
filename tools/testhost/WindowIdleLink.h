#pragma once

#include <juce_core/juce_core.h>

// The plug-in's window on the X display named by DISPLAY while another process holds the engine's
// reply port (UDP 5342), as when two DAWs run at once: the engine stand-in at engineProgram takes
// that port first. With the instance activated the link stays idle, yet a click on the reverb
// "on" switch with the real pointer (xdotool) must reach the host as a gesture that begins and
// ends within 3 s of the click, and nothing may reach the engine's port on loopback. Prints when
// the host heard the begin and the end. Returns 0 when every check passed, 1 otherwise.
int runWindowIdleLink (const juce::File& bundle, const juce::File& engineProgram);
