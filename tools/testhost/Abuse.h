#pragma once

#include <juce_core/juce_core.h>

// Host abuse on the real bundle, for a number of seconds: instances whose parameters a thread
// sets at random while another runs their audio, random state chunks loaded, editors opened
// and closed; then a saved state must still restore every stored field. Returns 0 when
// nothing went wrong.
int runAbuse (const juce::File& bundle, int seconds);
