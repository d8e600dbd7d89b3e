#pragma once

#include <juce_graphics/juce_graphics.h>

// The real pointer and keyboard of the X display named by DISPLAY, driven through xdotool while
// the message loop runs, as a user moves them in front of the plug-in's window.

// Runs xdotool with args while the message loop keeps running, so that the plug-in handles the
// events as they come.
bool xdotool (const juce::StringArray& args, juce::String& error);

// A click of the first button at a point of the screen.
bool clickAt (juce::Point<int> screen, juce::String& error);

// Text typed with real keys into the field at a point of the screen: a click into it, all of it
// selected, the text, then Return.
bool typeInto (juce::Point<int> field, const juce::String& text, juce::String& error);
