#pragma once

#include "BundleHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <functional>
#include <memory>

// Collects the outcome of each check as a readable line.
class CheckReport
{
public:
    bool expect (bool ok, const juce::String& what, const juce::String& detail = {});

    template <typename A, typename B>
    bool expectEqual (const A& actual, const B& expected, const juce::String& what)
    {
        const bool ok = (actual == expected);
        return expect (ok, what, ok ? juce::String() : "got " + toText (actual) + ", expected " + toText (expected));
    }

    int failures() const noexcept { return numFailed; }
    int passes() const noexcept { return numPassed; }

private:
    template <typename T>
    static juce::String toText (const T& value)
    {
        if constexpr (std::is_convertible_v<T, juce::String>)
            return "\"" + juce::String (value) + "\"";
        else
            return juce::String (value);
    }

    int numPassed = 0, numFailed = 0;
};

// As in a DAW, audio runs on a thread of its own, not on the message thread.
void processOnAudioThread (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

// Random samples from -1 to 1.
juce::AudioBuffer<float> noise (int numChannels, int numSamples, juce::Random& random);

// The same channels and samples, bit for bit.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

// Runs the message loop for a while, at least once: JUCE's hosting drives the plug-in's
// events, timers and engine replies through it.
void pumpFor (std::chrono::milliseconds duration);

// Runs the message loop until cond holds or the deadline passes; returns whether it holds.
bool pumpUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline);

// Every check of what a DAW relies on; returns the number of failures.
int runBundleChecks (const juce::File& bundle, CheckReport& report);
