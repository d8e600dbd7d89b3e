#pragma once

#include <juce_core/juce_core.h>

// What a corrupt project or a careless host hands the real bundle: JUCE trailers laid out as
// JUCE's wrapper writes them with a corrupt tree inside, saved bypass states, blocks larger than
// the host prepared and a block of negative size. Each case runs in a child process of its own (runCarelessCase), so
// that a case that crashes or hangs the plug-in is reported as a failure, with what was
// measured. Returns 0 when every case passes.
int runCareless (const juce::File& bundle);

// One case, in the child: prints a line when it is about to hand the plug-in the case, then one
// line with the outcome and what it measured.
int runCarelessCase (const juce::File& bundle, const juce::String& name);
