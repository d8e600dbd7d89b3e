#pragma once

#include <juce_core/juce_core.h>

// The main job, end to end: the plug-in against the engine stand-in. Returns 0 when the
// automation reached the engine, the engine's changes came back into the host parameters and
// nothing was echoed.
int runDemo (const juce::File& bundle, const juce::File& engineProgram);

// Host change to datagram at the engine, over a number of changes: median, p99 and worst.
int runLatency (const juce::File& bundle, int changes);

// Waits until the plug-in's controller targets an engine other than the default one (found by
// discovery), as the state it saves shows; prints the address and the time from the
// controller's start. Returns 0 when it happened within the limit.
int runDiscover (const juce::File& bundle, int seconds);
