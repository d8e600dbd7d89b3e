#pragma once

#include "ChildProcess.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The engine stand-in as the flooding commands run it: answering as the engine's model, without
// a line per datagram, and ending with this process, so that a host that crashes or hangs
// never leaves it holding the test's output.
std::vector<std::string> floodingEngineCommand (const juce::File& engineProgram);

// Feeds the engine stand-in well-formed engine changes for objects 1 to 16 and the master
// values at 20,000 a second, in batches of a millisecond's worth, on a thread of its own; the
// stand-in sends each as the engine's reply. The values are random, so that nearly every reply
// is a change the plug-in writes into a host parameter. A stall is not made up with a burst.
class ReplyFlood
{
public:
    static constexpr int kRepliesPerSecond = 20000;
    static constexpr int kFloodedObjects = 16;

    explicit ReplyFlood (qtools::ChildProcess& engine);
    ~ReplyFlood();

    ReplyFlood (const ReplyFlood&) = delete;
    ReplyFlood& operator= (const ReplyFlood&) = delete;

    void stop();

    uint64_t written() const noexcept { return lines.load(); }

private:
    void run();

    qtools::ChildProcess& engine;
    std::atomic<bool> running { true };
    std::atomic<uint64_t> lines { 0 };
    std::thread thread;
};

// The datagrams the stand-in has sent, from its answer to "count".
std::optional<uint64_t> sentByEngine (qtools::ChildProcess& engine);
