#include "Churn.h"

#include "BundleHost.h"
#include "ChildProcess.h"
#include "HostChecks.h"
#include "ReplyFlood.h"

#include <chrono>
#include <cmath>
#include <iostream>

namespace
{
using Clock = std::chrono::steady_clock;

// These instances stay alive for the whole run; the check after creating them ends the run unless
// all four exist.
constexpr int kKeptInstances = 4;
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;

void say (const juce::String& text)
{
    std::cout << "churn | " << text << std::endl;
}

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

std::unique_ptr<juce::AudioPluginInstance> addInstance (BundleHost& host, bool activate)
{
    auto instance = host.createInstance (kSampleRate, kBlockSize);
    if (instance != nullptr && activate)
        instance->prepareToPlay (kSampleRate, kBlockSize);
    return instance;
}

// What the engine writes into an instance: its position, width and the master level.
std::vector<float> engineFieldsOf (juce::AudioPluginInstance& plugin)
{
    std::vector<float> values;
    // Indexes getParameters() directly, so the plug-in must expose at least 18 parameters.
    for (const int index : { 0, 1, 2, 7, 17 })
        values.push_back (plugin.getParameters()[index]->getValue());
    return values;
}
} // namespace

int runChurn (const juce::File& bundle, const juce::File& engineProgram, int seconds)
{
    CheckReport report;

    qtools::ChildProcess engine (floodingEngineCommand (engineProgram));
    // A failed start returns 1 at once, before the summary line is printed.
    if (! report.expect (engine.isRunning() && engine.waitForText ("listening on").has_value(), "churn: the engine stand-in listens", engineProgram.getFullPathName()))
        return 1;

    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "churn: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return 1;

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> kept;
    for (int i = 0; i < kKeptInstances; ++i)
        if (auto p = addInstance (host, true))
            kept.push_back (std::move (p));
    if (! report.expectEqual ((int) kept.size(), kKeptInstances, "churn: instances kept throughout"))
        return 1;

    std::vector<std::vector<float>> before;
    for (auto& p : kept)
        before.push_back (engineFieldsOf (*p));

    say ("flooding the plug-in with " + juce::String (ReplyFlood::kRepliesPerSecond) + " replies/s for objects 1-" + juce::String (ReplyFlood::kFloodedObjects) + " and the masters while one instance at a time comes and goes, for " + juce::String (seconds) + " s");

    ReplyFlood flood (engine);
    // The fixed seed repeats the same sequence of activate choices and pause lengths on every run,
    // though how many cycles fit in the time varies.
    juce::Random random (23);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds (seconds);
    auto nextReport = start + std::chrono::seconds (5);
    int cycles = 0, neverActivated = 0;

    while (Clock::now() < end)
    {
        // Now and then a host makes an instance it never activates (a scan, a preset browser).
        const bool activate = random.nextInt (4) != 0;
        // A failed creation ends the run at once, since every later check assumes the host keeps
        // working.
        auto instance = addInstance (host, activate);
        if (instance == nullptr)
        {
            report.expect (false, "churn: every instance is created", host.getError());
            return 1;
        }
        neverActivated += activate ? 0 : 1;

        // Short lives, so that most of the time goes to building and tearing down.
        pumpFor (std::chrono::milliseconds (random.nextInt (4)));
        // Half of the activated instances are deactivated explicitly; the other half, and every
        // unactivated one, go straight to destruction.
        if (activate && random.nextBool())
            instance->releaseResources(); // otherwise the instance's tear-down deactivates it
        instance.reset();
        pumpFor (std::chrono::milliseconds (random.nextInt (2)));
        ++cycles;

        // nextReport is advanced by 5 s rather than reset from now, so reports stay on a 5 s grid
        // even when one cycle overruns.
        if (Clock::now() >= nextReport)
        {
            say (juce::String (secondsSince (start), 1) + " s: " + juce::String (cycles) + " instances added and removed, " + juce::String ((juce::int64) flood.written()) + " replies asked of the engine");
            nextReport += std::chrono::seconds (5);
        }
    }

    // Read while the flood is still running, before any kept instance is removed.
    std::vector<std::vector<float>> after;
    for (auto& p : kept)
        after.push_back (engineFieldsOf (*p));

    // A host that quits: every instance goes, the flood still on.
    kept.clear();
    // The message loop runs for 200 ms with no instance left and replies still arriving, before
    // the flood stops.
    pumpFor (std::chrono::milliseconds (200));
    flood.stop();
    // Measured from the start of the flood, so it includes the 200 ms tail; the rate divides the
    // engine's count by it.
    const auto floodSeconds = secondsSince (start);

    const auto sent = sentByEngine (engine);
    // If the engine reports no count, the rate shows as 0 and the check below fails.
    const auto rate = sent ? static_cast<double> (*sent) / floodSeconds : 0.0;
    say ("survived " + juce::String (floodSeconds, 1) + " s: " + juce::String (cycles) + " instances added and removed (" + juce::String (neverActivated) + " never activated), " + juce::String (sent ? (juce::int64) *sent : 0) + " replies sent by the engine, " + juce::String (juce::roundToInt (rate)) + " per second");

    int followed = 0;
    // A kept instance counts if any of its five values differs between the two reads; the
    // direction of the change does not matter.
    for (size_t i = 0; i < before.size(); ++i)
        followed += before[i] != after[i] ? 1 : 0;
    report.expectEqual (followed, kKeptInstances, "churn: every kept instance followed the engine's changes");
    // At least ten cycles per second are required; a 60 s run needs 600.
    report.expect (cycles >= seconds * 10, "churn: instances kept coming and going", juce::String (cycles) + " in " + juce::String (seconds) + " s");
    // The rate is only shown: a loaded machine may pace the flood slower, which is no fault.
    const auto asked = flood.written();
    // Integer division allows a 1% shortfall rounded down: 100000 asked needs 99000 sent, 150
    // asked needs 149.
    report.expect (sent.has_value() && *sent >= asked - asked / 100, "churn: the engine sent the replies asked of it", juce::String ((juce::int64) sent.value_or (0)) + " of " + juce::String ((juce::int64) asked));

    std::cout << "\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}
