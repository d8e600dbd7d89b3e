#pragma once

// What the targets that run the plug-in's own code share: JUCE started once on the fuzzing
// thread, which is then the message thread, and checks of what a host would see.

#include "Controller.h"
#include "PluginProcessor.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace fuzz
{
// JUCE, the controller on ticks that never come by themselves, and instances that live for
// the whole run.
inline void startJuce()
{
    // JUCE's list of objects deleted at shut-down is a static made on first use; made first, it
    // outlives the initialiser, whose destructor at exit empties it.
    juce::DeletedAtShutdown::deleteAll();
    static const juce::ScopedJuceInitialiser_GUI juce;
    quorv::CController::UseManualTicks (true);
}

// What the host sees of every parameter, to tell whether anything was written.
inline std::vector<float> parameterValues (quorv::CPlugin& plugin)
{
    std::vector<float> values;
    for (auto* parameter : plugin.getParameters())
        values.push_back (parameter->getValue());
    return values;
}

// Every host parameter holds a finite value within its range.
inline void checkParameters (quorv::CPlugin& plugin)
{
    for (auto* parameter : plugin.getParameters())
    {
        const float normalised = parameter->getValue();
        if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            std::abort();

        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto& range = ranged->getNormalisableRange();
            const float value = ranged->convertFrom0to1 (normalised);
            if (! std::isfinite (value) || value < range.start || value > range.end)
                std::abort();
        }
    }
}
} // namespace fuzz
