#pragma once

// The benchmarks of quorvane-bench. Each runs as a job beside the message loop
// (qtools::runBesideMessageLoop), writes its section of BENCHMARKS.md to standard output and
// returns 0 once it has measured, whatever the figures; only a failure to measure returns 1.

#include <juce_core/juce_core.h>

namespace bench
{
// CPU time per processBlock at 32, 128 and 512 samples against the floor plug-in, without and
// with a note-on in every block, and the allocations and locks in the call.
int runAudioBench (const juce::File& quorvane, const juce::File& floor, int rounds);

// A host change to its datagram at the engine's port.
int runChangeLatencyBench (const juce::File& quorvane, int changes);

// An engine reply to the host parameter, against a bare UDP datagram to the message thread.
int runReplyLatencyBench (const juce::File& quorvane, int replies);

// 128 instances: creation and state, idle CPU, every object value changing every tick
// (datagrams sent against received at the engine stand-in).
int runInstancesBench (const juce::File& quorvane, const juce::File& floor, const juce::File& engine, int seconds);

// 128 objects' positions at 100 Hz each from the engine's side.
int runReplyFloodBench (const juce::File& quorvane, int seconds);

// 8 instances, the engine changing 4 of them once per value while other senders flood the
// plug-in's port: how many of the engine's values are lost.
int runForeignFloodBench (const juce::File& quorvane, int seconds);
} // namespace bench
