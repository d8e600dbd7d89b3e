/*
 * Floods the engine program's control input with random change lines from a thread of its own. run
 * builds one batch a millisecond, writes each batch in a single writeLine call, and paces itself
 * with sleep_until against a fixed schedule. stop clears running and joins the thread, and the
 * destructor calls it. sentByEngine asks the child for its own count, so that what was written can
 * be compared with what the engine sent.
 */
#include "ReplyFlood.h"

#include <chrono>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kBatchesPerSecond = 1000;

// One engine change for an object from 1 to 16, or for a master value, as a control line of
// the engine stand-in.
std::string floodLine (juce::Random& random)
{
    const auto unit = [&] { return juce::String (random.nextFloat(), 3); };
    // Levels fall between -84 and 12 with two decimals; unit values fall between 0 and 1 with
    // three decimals.
    const auto level = [&] { return juce::String (-84.0f + 96.0f * random.nextFloat(), 2); };
    const auto flag = [&] { return juce::String (random.nextInt (2)); };

    // Draws from kFloodedObjects + 2 values. The two highest pick the master level and the master
    // switch; any lower value v addresses object v + 1. With 16 objects, for example, 0 to 15
    // select objects 1 to 16, 16 the master level and 17 the master switch.
    const int target = random.nextInt (ReplyFlood::kFloodedObjects + 2);
    if (target == ReplyFlood::kFloodedObjects)
        return ("set master level " + level()).toStdString();
    if (target == ReplyFlood::kFloodedObjects + 1)
        return ("set master on " + flag()).toStdString();

    const auto object = "set " + juce::String (target + 1) + " ";
    switch (random.nextInt (11))
    {
        case 0:
            return (object + "pos " + unit() + " " + unit() + " " + unit()).toStdString();
        case 1:
            return (object + "width " + juce::String (2.0f * random.nextFloat(), 3)).toStdString();
        case 2:
            return (object + "reverb-level " + level()).toStdString();
        case 3:
            return (object + "reverb-on " + flag()).toStdString();
        case 4:
            return (object + "curve " + unit()).toStdString();
        case 5:
            return (object + "space " + juce::String (random.nextInt (5))).toStdString();
        case 6:
            return (object + "pair-on " + flag()).toStdString();
        case 7:
            return (object + "render-mode " + juce::String (random.nextInt (3))).toStdString();
        case 8:
            return (object + "spread " + juce::String (2.0f * random.nextFloat(), 3)).toStdString();
        case 9:
            return (object + "layer-level 1 " + level()).toStdString();
        default:
            return (object + "layer-on 1 " + flag()).toStdString();
    }
}
} // namespace

std::vector<std::string> floodingEngineCommand (const juce::File& engineProgram)
{
    // setpriv's --pdeathsig TERM makes the kernel send the engine SIGTERM when this process dies,
    // so the child does not outlive the host.
    return { "setpriv", "--pdeathsig", "TERM", engineProgram.getFullPathName().toStdString(), "--mode", "model", "--no-datagrams" };
}

ReplyFlood::ReplyFlood (qtools::ChildProcess& e)
    : engine (e)
{
    thread = std::thread ([this] { run(); });
}

ReplyFlood::~ReplyFlood()
{
    stop();
}

void ReplyFlood::stop()
{
    running = false;
    if (thread.joinable())
        thread.join();
}

void ReplyFlood::run()
{
    // The fixed seed makes every run send the same sequence of lines.
    juce::Random random (17);
    // Integer division: 20000 replies a second gives 20 lines a batch, and any remainder not
    // divisible by 1000 is never sent.
    constexpr int perBatch = kRepliesPerSecond / kBatchesPerSecond;
    constexpr auto period = std::chrono::microseconds (1000000 / kBatchesPerSecond);
    auto next = Clock::now();
    std::string batch;

    while (running)
    {
        batch.clear();
        for (int i = 0; i < perBatch; ++i)
            batch.append (floodLine (random)).append ("\n");
        batch.pop_back(); // writeLine ends the last line
        // When a write fails, the thread returns at once, and running keeps its value.
        if (! engine.writeLine (batch))
            return;
        lines += perBatch;

        next += period;
        // Once more than 100 ms behind schedule, the schedule restarts from now instead of sending
        // a burst of batches to catch up.
        if (Clock::now() - next > std::chrono::milliseconds (100))
            next = Clock::now();
        std::this_thread::sleep_until (next);
    }
}

std::optional<uint64_t> sentByEngine (qtools::ChildProcess& engine)
{
    engine.writeLine ("count");
    const auto line = engine.waitForText ("count: ", std::chrono::seconds (10));
    if (! line)
        return std::nullopt;
    // Takes the number after "in, " in the count line. If that text is absent, the empty rest
    // parses to 0.
    const auto text = juce::String (*line).fromFirstOccurrenceOf ("in, ", false, false);
    return static_cast<uint64_t> (text.getLargeIntValue());
}
