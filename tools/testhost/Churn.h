#pragma once

#include <juce_core/juce_core.h>

// Instances added and removed one at a time on the host's main thread, with others kept, while
// the engine stand-in floods the plug-in's port with well-formed replies for objects 1 to 16
// and the master values; then every instance is removed under the same flood, as a host that
// quits. For a number of seconds. Returns 0 when the host survived and the kept instances
// followed the engine.
int runChurn (const juce::File& bundle, const juce::File& engineProgram, int seconds);
