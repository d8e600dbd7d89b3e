#pragma once

#include <juce_core/juce_core.h>

// The real pointer and keyboard of the X display named by DISPLAY, driven through xdotool while
// the message loop runs, as a user moves them in front of the plug-in's window.

// Runs xdotool with args while the message loop keeps running, so that the plug-in handles the
// events as they come.
bool xdotool (const juce::StringArray& args, juce::String& error);
