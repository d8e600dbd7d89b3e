/*
 * Tests CPluginEditor, the window on a CPlugin: its fixed size and layout, the controls built from
 * the parameter table, and how each control writes its parameter and posts the change as the
 * Editor source. Also covered: how UpdateGui shows what the hub has sorted, the gestures the
 * window opens and ends, the address field, the refresh timer and the painted image. The Window
 * fixture switches the controller link to manual ticks before it builds and activates the plugin,
 * and opens the window only when a test asks. The hub is settled without running the message loop,
 * so the window's own timer takes nothing out of the sets behind a test's back. Helpers click
 * buttons, type text and collect the texts the window shows.
 */
#include "PluginEditor.h"
#include "Controller.h"
#include "PluginProcessor.h"

#include "GuiHarness.h"
#include "TestHelpers.h"

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

using namespace quorv;
using namespace quorv::test;

namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// A click as the framework makes it for a toggle: the state flips and the listeners hear it.
void click (juce::Button& button)
{
    // Listeners run before this returns, so the tests read the written parameter straight after a
    // click.
    button.setToggleState (! button.getToggleState(), juce::sendNotification);
}

// Types over whatever the field holds, as a user who selects it all first.
void retype (juce::TextEditor& field, const juce::String& text)
{
    // The selection means the typed text replaces what the field held.
    field.selectAll();
    // Typing nothing would leave the selection in place, so an empty insert clears the field
    // first.
    if (text.isEmpty())
        field.insertTextAtCaret ({});
    typeInto (field, text);
}

// The framework's value box below a knob or the layer box.
juce::Label* valueBoxOf (juce::Slider& slider)
{
    // The first Label among the slider's children, or nullptr when the slider has no value box.
    for (auto* child : slider.getChildren())
        if (auto* box = dynamic_cast<juce::Label*> (child))
            return box;
    return nullptr;
}

// Types into a value box as a user does: the box opens its editor, the text goes in over what
// it showed, and Return confirms it.
void typeIntoValueBox (juce::Slider& slider, const juce::String& text)
{
    auto* box = valueBoxOf (slider);
    ASSERT_NE (box, nullptr);
    box->showEditor();
    auto* editor = box->getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    retype (*editor, text);
    editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    flushMessages(); // the editor reports Return through the message loop
    ASSERT_FALSE (box->isBeingEdited()) << "Return confirms the text";
}

// Every text of the window that a user reads without having typed it, from the controls that
// are shown: captions, switch and step names, the choice boxes' and value boxes' texts, the
// sliders' names and values, the fader's scale, the dB legend and the balls' numbers.
juce::StringArray textsShown (juce::Component& c)
{
    // The first matching cast decides what a control adds, so the special sliders are tried before
    // the general CSlider case; knobs are left out of that case.
    juce::StringArray out;
    // The window itself is drawn whether or not a host has put it on the screen yet.
    if (! c.isVisible() && c.getParentComponent() != nullptr)
        return out;

    if (auto* label = dynamic_cast<juce::Label*> (&c))
        out.add (label->getText());
    else if (dynamic_cast<juce::Button*> (&c) != nullptr)
        out.add (c.getName());
    else if (dynamic_cast<DbSlider2*> (&c) != nullptr)
        out.addArray ({ "+12", "0", "-12", "-24", "-36", "-48", "-60", "-84" });
    else if (dynamic_cast<CDbKnob*> (&c) != nullptr)
        out.add ("dB");
    else if (dynamic_cast<CBoxSlider*> (&c) != nullptr)
        out.add (c.getName());
    else if (auto* pad = dynamic_cast<CSurfaceSlider*> (&c))
    {
        out.add (juce::String (pad->m_objectNumber));
        // With the pair on, the pad also shows the next number, for the second ball.
        if (pad->m_pairOn)
            out.add (juce::String (pad->m_objectNumber + 1));
    }
    else if (auto* slider = dynamic_cast<CSlider*> (&c); slider != nullptr && dynamic_cast<CKnob*> (&c) == nullptr)
    {
        out.add (c.getName());
        // Two decimals, negated for a slider with an inverted display.
        out.add (ValueText (slider->m_invertDisplay ? -slider->getValue() : slider->getValue(), 2));
    }

    // Children of a hidden control are skipped along with it, by the test at the top.
    for (auto* child : c.getChildren())
        out.addArray (textsShown (*child));
    // Empty labels give no text that must be found drawn.
    out.removeEmptyStrings();
    return out;
}

// The window on an instance whose engine link ticks only by hand, activated as a DAW has it
// while it plays. Handlers are driven synchronously and the hub is settled without running the
// message loop, so the window's own timer takes nothing out of the pending sets behind a
// test's back.
class Window : public ::testing::Test
{
protected:
    Window()
    {
        // Set before the plugin exists, so the link built with it ticks only when a test calls
        // timerCallback.
        CController::UseManualTicks (true);
        plugin = std::make_unique<CPlugin>();
        hostActivates (*plugin);
    }

    ~Window() override
    {
        // The window goes before the plugin it works on; manual ticks are switched off last.
        editor.reset();
        plugin.reset();
        CController::UseManualTicks (false);
    }

    CPluginEditor& open()
    {
        // Built on demand, so a test can set parameters before the window's first refresh.
        editor = std::make_unique<CPluginEditor> (*plugin);
        return *editor;
    }

    QV_MessageHandler& hub() { return plugin->m_messageHandler; }

    // Clears the pending sets, so posted() afterwards sees only later posts.
    void quiet() { drain (hub(), MessageLoop::hold); }

    // Who posted type since the last quiet(), read from the pending sets.
    std::optional<DataChangeSource> posted (T type)
    {
        // Sorts what is queued, then reports which source's record is pending for the type, or
        // nothing.
        settle (hub(), MessageLoop::hold);
        return pendingSource (hub(), type);
    }

    // Writes through the plugin as the given source: Processor stands for the host and Remote for
    // the engine.
    void set (DataChangeSource source, I index, float value) { plugin->SetParameterValue (source, index, value); }
    void hostSets (I index, float value) { set (DataChangeSource::Processor, index, value); }
    void engineSets (I index, float value) { set (DataChangeSource::Remote, index, value); }

    // One refresh of the window after the hub has sorted what was posted.
    void refresh()
    {
        // The refresh reads the pending sets, so the hub must first sort what the test posted.
        settle (hub(), MessageLoop::hold);
        editor->UpdateGui (false);
    }

    float value (I index) const
    {
        // Only for ranged parameters. The normalised value is converted back into the parameter's
        // own range.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (plugin->getParameters()[static_cast<int> (index)]);
        return p->convertFrom0to1 (p->getValue());
    }

    std::vector<float> allValues() const
    {
        // Normalised values of every parameter in order, for comparing the whole state.
        std::vector<float> out;
        for (auto* p : plugin->getParameters())
            out.push_back (p->getValue());
        return out;
    }

    std::unique_ptr<CPlugin> plugin;
    std::unique_ptr<CPluginEditor> editor;
};
} // namespace

//==============================================================================
TEST_F (Window, IsFixedAt650By420WhateverSizeWasRecordedAndRefusesOthers)
{
    // A recorded size of 800 × 600 is ignored and overwritten with the fixed 650 × 420.
    CPluginEditor::m_pluginWindowSize = { 800, 600 };
    auto& w = open();

    EXPECT_EQ (w.getBounds(), juce::Rectangle<int> (0, 0, 650, 420));
    EXPECT_EQ (CPluginEditor::m_pluginWindowSize.width, 650);
    EXPECT_EQ (CPluginEditor::m_pluginWindowSize.height, 420);

    // Minimum equals maximum in both directions, so the constrainer admits only the fixed size.
    EXPECT_FALSE (w.isResizable());
    ASSERT_NE (w.getConstrainer(), nullptr);
    EXPECT_EQ (w.getConstrainer()->getMinimumWidth(), 650);
    EXPECT_EQ (w.getConstrainer()->getMaximumWidth(), 650);
    EXPECT_EQ (w.getConstrainer()->getMinimumHeight(), 420);
    EXPECT_EQ (w.getConstrainer()->getMaximumHeight(), 420);

    // A host asks through the constrainer.
    w.setBoundsConstrained ({ 0, 0, 900, 300 });
    // A host asking for 900 × 300 through the constrainer still gets 650 × 420.
    EXPECT_EQ (w.getBounds(), juce::Rectangle<int> (0, 0, 650, 420));

    for (auto* child : w.getChildren())
        EXPECT_EQ (dynamic_cast<juce::ResizableCornerComponent*> (child), nullptr) << "no resize corner";
}

TEST_F (Window, LaysOutEveryControlInItsPlace)
{
    auto& w = open();
    struct Place
    {
        juce::Component* control;
        juce::Rectangle<int> bounds;
        bool visible;
        const char* what;
    };
    // The default state: cartesian and no pair. The spherical sliders share the places of the
    // cartesian ones (azimuth with x, elevation with z, distance with y) and start hidden, as does
    // the spread knob.
    const Place places[] = {
        { w.m_surfaceSlider.get(), { 60, 86, 260, 260 }, true, "pad" },
        { w.m_xSlider.get(), { 60, 346, 260, 80 }, true, "x" },
        { w.m_ySlider.get(), { 10, 86, 40, 260 }, true, "y" },
        { w.m_zSlider.get(), { 330, 86, 40, 260 }, true, "z" },
        { w.m_azimSlider.get(), { 60, 346, 260, 80 }, false, "azimuth" },
        { w.m_elevSlider.get(), { 330, 86, 40, 260 }, false, "elevation" },
        { w.m_distSlider.get(), { 10, 86, 40, 260 }, false, "distance" },
        { w.m_layerNumSlider.get(), { 573, 47, 60, 50 }, true, "layer box" },
        { w.m_layerLevelSlider.get(), { 572, 102, 60, 270 }, true, "fader" },
        { w.m_layerSliderDisplay.get(), { 576, 357, 54, 20 }, true, "dB field" },
        { w.m_layerOnButton.get(), { 572, 382, 60, 30 }, true, "layer on" },
        { w.m_widthLabel.get(), { 400, 90, 58, 22 }, true, "width caption" },
        { w.m_widthKnob.get(), { 400, 112, 58, 80 }, true, "width" },
        { w.m_reverbLabel.get(), { 483, 90, 58, 22 }, true, "reverb caption" },
        { w.m_reverbKnob.get(), { 485, 112, 58, 80 }, true, "reverb" },
        { w.m_reverbOnButton.get(), { 485, 201, 58, 28 }, true, "reverb on" },
        { w.m_spreadLabel.get(), { 400, 276, 58, 22 }, false, "spread caption" },
        { w.m_spreadKnob.get(), { 400, 298, 58, 80 }, false, "spread" },
        { w.m_curveLabel.get(), { 485, 276, 58, 22 }, true, "curve caption" },
        { w.m_curveKnob.get(), { 485, 298, 58, 80 }, true, "curve" },
        { w.m_objectLabel.get(), { 5, 10, 30, 30 }, true, "obj caption" },
        { w.m_objectNumberStepper.get(), { 35, 10, 75, 29 }, true, "stepper" },
        { w.m_pairButton.get(), { 115, 10, 58, 30 }, true, "pair" },
        { w.m_coordCombo.get(), { 60, 55, 95, 22 }, true, "coordinate" },
        { w.m_spaceCombo.get(), { 225, 55, 95, 22 }, true, "space" },
        { w.m_renderCombo.get(), { 425, 55, 95, 22 }, true, "render" },
        { w.m_oscButton.get(), { 465, 10, 60, 30 }, true, "OSC" },
        { w.m_ipLabel.get(), { 185, 12, 25, 25 }, true, "IP caption" },
        { w.m_ipAddressField.get(), { 220, 14, 115, 22 }, true, "address" },
        { w.m_portOutLabel.get(), { 287, 5, 150, 25 }, true, "port out" },
        { w.m_portInLabel.get(), { 287, 19, 150, 25 }, true, "port in" },
    };

    for (const auto& p : places)
    {
        SCOPED_TRACE (p.what);
        EXPECT_EQ (p.control->getParentComponent(), &w);
        EXPECT_EQ (p.control->getBounds(), p.bounds);
        EXPECT_EQ (p.control->isVisible(), p.visible);
    }

    // Added in that order: the port texts lie above the address field.
    EXPECT_GT (w.getIndexOfChildComponent (w.m_portInLabel.get()), w.getIndexOfChildComponent (w.m_ipAddressField.get()));
    // The pad takes keyboard focus.
    EXPECT_TRUE (w.m_surfaceSlider->getWantsKeyboardFocus());
}

TEST_F (Window, BuildsItsControlsFromTheParameterTable)
{
    auto& w = open();
    struct Row
    {
        juce::Slider* slider;
        const char* name;
        double start, end, interval, doubleClick;
    };
    // Each row: the slider's name, range, interval and the value a double click returns to.
    const Row rows[] = {
        { w.m_xSlider.get(), "x", 0, 1, 0.01, 0.5 },
        { w.m_ySlider.get(), "y", 0, 1, 0.01, 0.5 },
        { w.m_zSlider.get(), "z", 0, 1, 0.01, 0.5 },
        { w.m_azimSlider.get(), "azim", -180, 180, 0.5, 0 },
        { w.m_elevSlider.get(), "elev", -90, 90, 0.5, 0 },
        { w.m_distSlider.get(), "dist", 0, 1, 0.01, 0.5 },
        { w.m_layerLevelSlider.get(), "layer level", -84, 12, 0.01, -10.5 },
        { w.m_layerNumSlider.get(), "layer", 1, 12, 1, 1 },
        { w.m_widthKnob.get(), "width", 0, 2, 0.01, 1 },
        { w.m_reverbKnob.get(), "reverb", -84, 12, 0.01, 0 },
        { w.m_curveKnob.get(), "curve pos", 0, 1, 0.01, 0 },
        { w.m_spreadKnob.get(), "spread", 0, 2, 0.01, 1 },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        EXPECT_EQ (r.slider->getName(), juce::String (r.name));
        EXPECT_EQ (r.slider->getMinimum(), r.start);
        EXPECT_EQ (r.slider->getMaximum(), r.end);
        EXPECT_NEAR (r.slider->getInterval(), r.interval, 1e-7);
        EXPECT_TRUE (r.slider->isDoubleClickReturnEnabled());
        EXPECT_EQ (r.slider->getDoubleClickReturnValue(), r.doubleClick);
    }

    // Azimuth is shown negated; width and spread are drawn from the centre of their range.
    EXPECT_TRUE (w.m_azimSlider->m_invertDisplay);
    EXPECT_TRUE (w.m_widthKnob->m_centreOrigin);
    EXPECT_TRUE (w.m_spreadKnob->m_centreOrigin);
    EXPECT_FALSE (w.m_curveKnob->m_centreOrigin);
    EXPECT_EQ (w.m_reverbKnob->getValue(), -84.0);

    // Lists each item as "id text". Ids start at 1, so a box's id is one more than its parameter's
    // index in later tests.
    const auto items = [] (juce::ComboBox& box) {
        juce::StringArray texts;
        for (int i = 0; i < box.getNumItems(); ++i)
            texts.add (juce::String (box.getItemId (i)) + " " + box.getItemText (i));
        return texts.joinIntoString (", ");
    };
    EXPECT_EQ (items (*w.m_spaceCombo), "1 no space, 2 space 1, 3 space 2, 4 space 3, 5 space 4");
    EXPECT_EQ (items (*w.m_coordCombo), "1 cartesian, 2 spherical");
    EXPECT_EQ (items (*w.m_renderCombo), "1 min delay, 2 full delay, 3 no delay");
    EXPECT_EQ (w.m_coordCombo->getName(), "coord");
    EXPECT_EQ (w.m_renderCombo->getName(), "render");

    // Texts the window sets once, at construction.
    EXPECT_EQ (w.m_portOutLabel->getText(), "port out 5341");
    EXPECT_EQ (w.m_portInLabel->getText(), "in 5342");
    EXPECT_EQ (w.m_objectLabel->getText(), "obj");
    EXPECT_EQ (w.m_ipLabel->getText(), "IP");

    // What the forced refresh shows of a fresh instance.
    EXPECT_EQ (w.m_objectNumberStepper->m_field.getText(), "1");
    EXPECT_EQ (w.m_ipAddressField->getText(), OSC_DEFAULT_IP);
    EXPECT_EQ (w.m_layerSliderDisplay->getText(), "0.0");
    EXPECT_TRUE (w.m_oscButton->getToggleState());
    EXPECT_TRUE (w.m_layerOnButton->getToggleState());
    EXPECT_TRUE (w.m_reverbOnButton->getToggleState());
}

TEST_F (Window, OpeningOrSwitchingItMovesNothing)
{
    // Values off the sliders' 0.01 steps, which a report queued at construction would snap.
    struct Case
    {
        int coordinate;
        int pair;
    };
    // Every combination of coordinate mode and pair.
    for (const auto c : { Case { 0, 0 }, Case { 1, 0 }, Case { 0, 1 }, Case { 1, 1 } })
    {
        SCOPED_TRACE ("coordinate " + juce::String (c.coordinate) + ", pair " + juce::String (c.pair));
        // The window goes first, since it works on the plugin being replaced.
        editor.reset();
        plugin = std::make_unique<CPlugin>();

        // None of these values lies on the sliders' 0.01 steps, so any slider report written back
        // would change them.
        for (auto [index, v] : { std::pair { I::X, 0.123f }, { I::Y, 0.877f }, { I::Z, 0.311f }, { I::X2, 0.456f }, { I::Y2, 0.234f }, { I::Z2, 0.789f }, { I::LayerLevel, -7.77f }, { I::Width, 0.333f }, { I::ReverbLevel, -33.33f }, { I::CurvePos, 0.777f }, { I::Spread, 1.234f }, { I::LayerNum, 3.0f } })
            hostSets (index, v);
        hostSets (I::Coordinate, static_cast<float> (c.coordinate));
        hostSets (I::PairOn, static_cast<float> (c.pair));
        // The pending sets are emptied before the window opens, so anything pending afterwards
        // comes from opening it.
        drain (hub());
        const auto before = allValues();

        auto& w = open();
        flushMessages();
        flushMessages();

        // Opening and the messages it queued changed no parameter.
        EXPECT_EQ (allValues(), before);
        settle (hub());
        // Nothing is pending for the engine after opening.
        for (int t = 0; t < kNumDataChangeTypes; ++t)
            EXPECT_FALSE (hub().isParameterChanged (DataChangeSource::Remote, static_cast<T> (t))) << "pending for the engine: type " << t;

        const bool spherical = c.coordinate == 1;
        EXPECT_EQ (w.m_xSlider->isVisible(), ! spherical);
        EXPECT_EQ (w.m_azimSlider->isVisible(), spherical);
        EXPECT_EQ (w.m_distSlider->isVisible(), spherical);
        EXPECT_EQ (w.m_spreadKnob->isVisible(), c.pair == 1);
        EXPECT_EQ (w.m_spreadLabel->isVisible(), c.pair == 1);
        // The layer box shows the layer 3 set above.
        EXPECT_EQ (w.m_layerNumSlider->getValue(), 3.0) << "the layer box shows the layer when the window opens";

        // Switching the slider set writes the mode and nothing else.
        w.m_coordCombo->setSelectedId (spherical ? 1 : 2, juce::sendNotificationSync);
        flushMessages();
        auto expected = before;
        // Coordinate has two choices, so cartesian is normalised 0 and spherical is 1; every other
        // value must equal what it was before.
        expected[static_cast<size_t> (I::Coordinate)] = spherical ? 0.0f : 1.0f;
        EXPECT_EQ (allValues(), expected);
    }
}

//==============================================================================
TEST_F (Window, SlidersKnobsAndLayerBoxWriteTheirParameterAsTheWindowsChange)
{
    auto& w = open();
    click (*w.m_pairButton); // so that the spread knob is listened to

    struct Case
    {
        std::function<juce::Slider&()> control;
        double value;
        int grabbedBall;
        I index;
        I untouched;
        T type;
    };
    // Each case: the control, the value it is moved to, the grabbed ball, the parameter written,
    // the matching parameter of the other ball that must stay, and the type posted. The grabbed
    // ball picks whether x, y and z write the first or the second ball.
    const Case cases[] = {
        { [&]() -> juce::Slider& { return *w.m_xSlider; }, 0.25, 1, I::X, I::X2, T::Position },
        { [&]() -> juce::Slider& { return *w.m_ySlider; }, 0.75, 1, I::Y, I::Y2, T::Position },
        { [&]() -> juce::Slider& { return *w.m_zSlider; }, 0.1, 1, I::Z, I::Z2, T::Position },
        { [&]() -> juce::Slider& { return *w.m_xSlider; }, 0.3, 2, I::X2, I::X, T::Position2 },
        { [&]() -> juce::Slider& { return *w.m_ySlider; }, 0.6, 2, I::Y2, I::Y, T::Position2 },
        { [&]() -> juce::Slider& { return *w.m_zSlider; }, 0.9, 2, I::Z2, I::Z, T::Position2 },
        { [&]() -> juce::Slider& { return *w.m_layerNumSlider; }, 5, 1, I::LayerNum, I::Unassigned, T::LayerNumber },
        { [&]() -> juce::Slider& { return *w.m_widthKnob; }, 1.5, 1, I::Width, I::Unassigned, T::Width },
        { [&]() -> juce::Slider& { return *w.m_curveKnob; }, 0.4, 1, I::CurvePos, I::Unassigned, T::CurvePosition },
        { [&]() -> juce::Slider& { return *w.m_reverbKnob; }, -20, 1, I::ReverbLevel, I::Unassigned, T::ReverbLevel },
        { [&]() -> juce::Slider& { return *w.m_spreadKnob; }, 0.7, 1, I::Spread, I::Unassigned, T::Spread },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (static_cast<int> (c.index)));
        plugin->m_grabbedBall = c.grabbedBall;
        // Empties the pending sets, so posted() sees only this move.
        quiet();
        // 0 when there is no other ball's parameter to compare.
        const float other = c.untouched != I::Unassigned ? value (c.untouched) : 0.0f;

        c.control().setValue (c.value, juce::sendNotificationSync);

        EXPECT_NEAR (value (c.index), c.value, 1e-4);
        EXPECT_EQ (posted (c.type), DataChangeSource::Editor);
        if (c.untouched != I::Unassigned)
            EXPECT_EQ (value (c.untouched), other);
        // After the window's write the plugin's change source reads Processor again.
        EXPECT_EQ (static_cast<DataChangeSource> (plugin->m_changeSource), DataChangeSource::Processor);
    }
}

TEST_F (Window, SphericalSlidersWriteAllThreeCoordinatesOfTheGrabbedBall)
{
    auto& w = open();
    // Pair on, so that the second ball exists.
    click (*w.m_pairButton);
    w.m_coordCombo->setSelectedId (2, juce::sendNotificationSync);

    struct Case
    {
        float a, e, d;
        float x, y, z;
    };
    // The expected values fit x = 0.5 + 0.5·d·cos e·sin a, y = 0.5 + 0.5·d·cos e·cos a, z = 0.5 +
    // 0.5·d·sin e. For a 45, e -30, d 0.8: 0.5 + 0.5·0.8·0.866·0.707 ≈ 0.7449 for x and y, and 0.5
    // − 0.2 = 0.3 for z.
    const Case cases[] = {
        { 0, 0, 1, 0.5f, 1, 0.5f },
        { 90, 0, 1, 1, 0.5f, 0.5f },
        { -90, 0, 1, 0, 0.5f, 0.5f },
        { 0, 90, 1, 0.5f, 0.5f, 1 },
        { 180, 0, 0.5f, 0.5f, 0.25f, 0.5f },
        { 45, -30, 0.8f, 0.744949f, 0.744949f, 0.3f },
        { 37.5f, -20, 0, 0.5f, 0.5f, 0.5f }, // distance 0 is the centre whatever the angles
    };

    for (const int ball : { 1, 2 })
        for (const auto& c : cases)
        {
            SCOPED_TRACE ("ball " + juce::String (ball) + ": " + juce::String (c.a) + " " + juce::String (c.e) + " " + juce::String (c.d));
            plugin->m_grabbedBall = ball;
            const bool second = ball == 2;
            // The other ball's coordinates, which must come through unchanged.
            const auto other = std::array { value (second ? I::X : I::X2), value (second ? I::Y : I::Y2), value (second ? I::Z : I::Z2) };

            w.m_elevSlider->setValue (c.e, juce::dontSendNotification);
            w.m_distSlider->setValue (c.d, juce::dontSendNotification);
            // Elevation and distance are placed silently. The azimuth starts half a degree off, so
            // the notifying set below is a real change.
            w.m_azimSlider->setValue (c.a - 0.5, juce::dontSendNotification);
            quiet();
            w.m_azimSlider->setValue (c.a, juce::sendNotificationSync);

            EXPECT_NEAR (value (second ? I::X2 : I::X), c.x, 0.0006f);
            EXPECT_NEAR (value (second ? I::Y2 : I::Y), c.y, 0.0006f);
            EXPECT_NEAR (value (second ? I::Z2 : I::Z), c.z, 0.0006f);
            EXPECT_EQ (value (second ? I::X : I::X2), other[0]);
            EXPECT_EQ (value (second ? I::Y : I::Y2), other[1]);
            EXPECT_EQ (value (second ? I::Z : I::Z2), other[2]);
        }

    // Each coordinate is written as the window's change.
    plugin->m_grabbedBall = 1;
    quiet();
    // The distance slider posts the position as the window's change as well.
    w.m_distSlider->setValue (0.3, juce::sendNotificationSync);
    EXPECT_EQ (posted (T::Position), DataChangeSource::Editor);
}

TEST_F (Window, SphericalDisplayShowsTheGrabbedBallAsAnglesAndDistance)
{
    auto& w = open();
    w.m_coordCombo->setSelectedId (2, juce::dontSendNotification);
    // The box is changed silently and the spherical set is shown directly, so the Coordinate
    // parameter is not written.
    w.setSlidersCartesianOrPolar();

    struct Case
    {
        float x, y, z;
        double a, e, d;
    };
    // The elevation is shown to a tenth and then held to the slider's half-degree steps;
    // a distance above 1 is held to the slider's end.
    const Case cases[] = {
        { 1, 0.5f, 0.5f, 90, 0, 1 },
        { 0.5f, 1, 0.5f, 0, 0, 1 },
        { 0, 0.5f, 0.5f, -90, 0, 1 },
        { 0.5f, 0, 0.5f, 180, 0, 1 },
        { 0.5f, 0.5f, 1, 90, 90, 1 },
        { 1, 1, 1, 45, 35.5, 1 },
        { 0.5f, 0.5f, 0.5f, 90, 35.5, 0 }, // the centre keeps the elevation shown last
        { 0.75f, 0.5f, 0.5f, 90, 0, 0.5 },
    };

    // For (1, 1, 1): azimuth 45, elevation atan(0.5 / 0.707) ≈ 35.26, shown as 35.3 and held to
    // the 0.5 steps as 35.5; the distance 2·√0.75 ≈ 1.73 is held to 1. The centre shows azimuth
    // 90.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.x) + " " + juce::String (c.y) + " " + juce::String (c.z));
        hostSets (I::X, c.x);
        hostSets (I::Y, c.y);
        hostSets (I::Z, c.z);
        refresh();
        EXPECT_DOUBLE_EQ (w.m_azimSlider->getValue(), c.a);
        EXPECT_DOUBLE_EQ (w.m_elevSlider->getValue(), c.e);
        EXPECT_NEAR (w.m_distSlider->getValue(), c.d, 1e-6);
    }

    // Written through the sliders and shown again: the same angles and distance.
    struct Angles
    {
        double a, e, d;
    };
    // Each set of angles is written through the sliders. Azimuth and elevation are then zeroed
    // silently, so the refresh must put them back from the coordinates.
    for (const auto c : { Angles { 30, 20, 0.8 }, Angles { -120, -45, 0.6 }, Angles { 150, 10.5, 0.3 }, Angles { -0.5, 60, 1 } })
    {
        SCOPED_TRACE (juce::String (c.a) + " " + juce::String (c.e) + " " + juce::String (c.d));
        w.m_elevSlider->setValue (c.e, juce::dontSendNotification);
        w.m_distSlider->setValue (c.d, juce::dontSendNotification);
        w.m_azimSlider->setValue (c.a, juce::sendNotificationSync);
        w.m_azimSlider->setValue (0, juce::dontSendNotification);
        w.m_elevSlider->setValue (0, juce::dontSendNotification);
        refresh();
        EXPECT_DOUBLE_EQ (w.m_azimSlider->getValue(), c.a);
        EXPECT_DOUBLE_EQ (w.m_elevSlider->getValue(), c.e);
        EXPECT_NEAR (w.m_distSlider->getValue(), c.d, 0.0051);
    }
}

TEST_F (Window, FaderFollowsTheLayerLevelLawBothWays)
{
    auto& w = open();
    struct Case
    {
        double position;
        const char* shown;
        float level;
    };
    // Fader position to level: -84 gives -84, -60 gives -36, -30 gives -12, -10.5 gives 0 and 12
    // gives 12.
    for (const auto& c : { Case { -84, "-84.0", -84 }, Case { -60, "-36.0", -36 }, Case { -30, "-12.0", -12 }, Case { -10.5, "0.0", 0 }, Case { 12, "12.0", 12 } })
    {
        SCOPED_TRACE (c.position);
        quiet();
        w.m_layerLevelSlider->setValue (c.position, juce::sendNotificationSync);
        EXPECT_EQ (w.m_layerSliderDisplay->getText(), c.shown);
        EXPECT_NEAR (value (I::LayerLevel), c.level, 0.005);
        EXPECT_EQ (posted (T::LayerLevel), DataChangeSource::Editor);
    }

    struct Back
    {
        float level;
        double position;
        const char* shown;
    };
    // The other way: a level of -10.5 places the fader at about -27.73.
    for (const auto& c : { Back { -10.5f, -27.73, "-10.5" }, Back { 0, -10.5, "0.0" }, Back { -84, -84, "-84.0" }, Back { 12, 12, "12.0" } })
    {
        SCOPED_TRACE (c.level);
        hostSets (I::LayerLevel, c.level);
        refresh();
        EXPECT_NEAR (w.m_layerLevelSlider->getValue(), c.position, 0.005);
        EXPECT_EQ (w.m_layerSliderDisplay->getText(), c.shown);
    }
}

TEST_F (Window, TypedLevelIsHeldToItsRangeBeforeTheInverseLaw)
{
    auto& w = open();
    flushMessages(); // the window is up before anyone types
    auto& field = *w.m_layerSliderDisplay;
    struct Case
    {
        const char* typed;
        double position;
        float level;
        const char* shown;
    };
    // "-6" moves the fader to -20.6, the nearest step, which stands for -5.98. Out-of-range levels
    // become -84 or 12.
    const Case cases[] = {
        { "-6", -20.6, -5.98f, "-6.0" },
        { "-12", -30, -12, "-12.0" },
        { "-200", -84, -84, "-84.0" }, // not the +12 that the folded law would give
        { "50", 12, 12, "12.0" },
        { "-84", -84, -84, "-84.0" },
    };

    // The fader's position is read as it reports it: once the level is written, a refresh may
    // place the fader again from that level, a hundredth of a step away.
    std::optional<double> reported;
    // Records the fader's reported position rather than where a later refresh leaves it.
    w.m_layerLevelSlider->onValueChange = [&] { reported = w.m_layerLevelSlider->getValue(); };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        // Each case starts from level 0 with the fader at -10.5, the pending sets empty and
        // nothing recorded.
        hostSets (I::LayerLevel, 0);
        w.m_layerLevelSlider->setValue (-10.5, juce::dontSendNotification);
        quiet();
        reported.reset();

        retype (field, c.typed);
        // Losing focus applies what was typed.
        field.focusLost (juce::Component::focusChangedDirectly);
        flushMessages(); // the focus loss, which moves the fader and queues its report
        flushMessages(); // the fader's report, which writes the level
        ASSERT_TRUE (reported.has_value());
        EXPECT_NEAR (*reported, c.position, 1e-5);
        EXPECT_NEAR (value (I::LayerLevel), c.level, 1e-4);
        EXPECT_EQ (field.getText(), c.shown);
    }
}

TEST_F (Window, TypedObjectNumberIsReadSafelyAndKeptWithinRange)
{
    auto& w = open();
    auto& field = w.m_objectNumberStepper->m_field;
    struct Case
    {
        int start;
        const char* typed;
        int expected;
        bool posted;
    };
    // "12.7" is truncated to 12, "0" is raised to 1, and numbers past 128, even past int's range,
    // become 128. Typing the current number posts nothing.
    const Case cases[] = {
        { 5, "9", 9, true },
        { 5, "5", 5, false },
        { 5, "12.7", 12, true },
        { 5, "0", 1, true },
        { 1, "0", 1, true }, // nothing to write, but the field is shown the number again
        { 5, "", 5, false }, // no number: the field shows the number again, nothing is written
        { 5, "200", 128, true },
        { 5, "9999999999999999", 128, true }, // beyond int: saturated, never undefined
        { 7, "2147483648", 128, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.start) + " typed \"" + c.typed + "\"");
        // Set directly on the parameter, then the pending sets are cleared.
        plugin->m_paramObjectNumber->SetParameterValue (static_cast<float> (c.start));
        quiet();
        // One recorded type, so the test can see whether the write empties the record of sent
        // types.
        plugin->m_sentLastTick = { T::Position };

        retype (field, c.typed);
        // The field keeps the raw text until it loses focus.
        EXPECT_EQ (field.getText(), juce::String (c.typed));
        w.textEditorFocusLost (field);

        EXPECT_EQ (value (I::ObjectNumber), static_cast<float> (c.expected));
        EXPECT_EQ (posted (T::ObjectNumber), c.posted ? std::optional (DataChangeSource::Editor) : std::nullopt);
        // The record of sent types is emptied exactly when a change is posted.
        EXPECT_EQ (plugin->m_sentLastTick.empty(), c.posted);

        if (c.posted)
        {
            // The refresh shows the limited number, for example 128 after "200".
            w.UpdateGui (false);
            EXPECT_EQ (field.getText(), juce::String (c.expected));
        }
    }
}

TEST_F (Window, TypedTextThatIsNoNumberPutsTheValueBackAndWritesNothing)
{
    auto& w = open();
    flushMessages(); // the window is up before anyone types
    auto& objectField = w.m_objectNumberStepper->m_field;
    auto& levelField = *w.m_layerSliderDisplay;

    struct Field
    {
        const char* name;
        I index;
        T type;
        float start;
        juce::String startShown;
        std::function<void (const juce::String&)> enter;
        std::function<juce::String()> shown;
    };
    // The level goes through the fader, so its report needs the message loop before the level is
    // written.
    const auto typeLevel = [&] (const juce::String& t) {
        retype (levelField, t);
        w.textEditorFocusLost (levelField);
        flushMessages(); // the fader's report, which writes the level
    };
    const auto typeObjectNumber = [&] (const juce::String& t) {
        retype (objectField, t);
        w.textEditorFocusLost (objectField);
    };
    const Field fields[] = {
        { "level field", I::LayerLevel, T::LayerLevel, -30.0f, "-30.0", typeLevel, [&] { return levelField.getText(); } },
        { "object number field", I::ObjectNumber, T::ObjectNumber, 5.0f, "5", typeObjectNumber, [&] { return objectField.getText(); } },
        { "reverb value box", I::ReverbLevel, T::ReverbLevel, -30.0f, "-30.0", [&] (const juce::String& t) { typeIntoValueBox (*w.m_reverbKnob, t); }, [&] { return valueBoxOf (*w.m_reverbKnob)->getText(); } },
        { "layer value box", I::LayerNum, T::LayerNumber, 3.0f, "3", [&] (const juce::String& t) { typeIntoValueBox (*w.m_layerNumSlider, t); }, [&] { return valueBoxOf (*w.m_layerNumSlider)->getText(); } },
    };

    // What each field takes from a text, in the order of the fields above; none: no number.
    // The two fields filter what is typed (the level field keeps "-.0123456789" up to 5
    // characters, the object field ".0123456789" up to 16); the value boxes take anything.
    using Taken = std::array<std::optional<float>, 4>;
    const std::optional<float> none;
    // The fields' filters explain the differences. "1e3" becomes 13 in both fields, so the level
    // is limited to 12 while the object number stays 13. Four hundred nines become "99999" in the
    // level field, so 12, and sixteen nines in the object field, so 128. "-7.5" loses its minus
    // sign in the object field and gives 7, and the layer box limits it to 1.
    const std::pair<juce::String, Taken> cases[] = {
        { "", { none, none, none, none } },
        { "-", { none, none, none, none } },
        { ".", { none, none, none, none } },
        { "...", { none, none, none, none } },
        { "abc", { none, none, none, none } },
        { "nan", { none, none, none, none } },
        { "inf", { none, none, none, none } },
        { "-inf", { none, none, none, none } },
        { " 12 ", { 12.0f, 12.0f, 12.0f, 12.0f } },
        { "1e3", { 12.0f, 13.0f, 12.0f, 12.0f } }, // the fields keep "13"
        { juce::String::repeatedString ("9", 400), { 12.0f, 128.0f, 12.0f, 12.0f } },
        { "-7.5", { -7.48f, 7.0f, -7.5f, 1.0f } }, // limited to the range as before (the fader to its step)
    };

    for (size_t f = 0; f < std::size (fields); ++f)
    {
        const auto& field = fields[f];
        for (const auto& [typed, taken] : cases)
        {
            SCOPED_TRACE (juce::String (field.name) + " given \"" + typed.substring (0, 12) + "\"");
            // Each case starts from a known value that the field shows, with the pending sets
            // empty.
            hostSets (field.index, field.start);
            refresh();
            ASSERT_EQ (field.shown(), field.startShown);
            quiet();

            auto& parameter = *plugin->getParameters()[static_cast<int> (field.index)];
            // Counts what the host hears of the field's parameter.
            GestureRecorder host (parameter);
            const auto before = allValues();

            field.enter (typed);
            settle (hub(), MessageLoop::hold);

            // Text with no number changes no parameter, tells the host nothing, posts nothing for
            // the engine and puts the old value back in the field.
            if (! taken[f])
            {
                EXPECT_EQ (allValues(), before) << "no parameter changes";
                EXPECT_EQ (host.values + host.begins, 0) << "the host hears nothing";
                EXPECT_FALSE (hub().isParameterChanged (DataChangeSource::Remote, field.type)) << "nothing to send";
                EXPECT_EQ (field.shown(), field.startShown) << "the value is shown again";
            }
            else
            {
                // Within 0.05, enough for the fader's steps.
                EXPECT_NEAR (value (field.index), *taken[f], 0.05f);
            }
        }
    }
}

TEST_F (Window, ValuesThatShowAsZeroCarryNoMinusSign)
{
    auto& w = open();

    // The knob's step lands a hair below 0 dB.
    auto& knob = *w.m_reverbKnob;
    // A double click at the knob's centre returns it to 0 dB, which lands a hair off zero.
    knob.mouseDoubleClick (mouseEvent (knob, { 29, 29 }, { 29, 29 }));
    EXPECT_NEAR (knob.getValue(), 0.0, 1e-4);
    // Shown as "0.0", without a minus sign.
    EXPECT_EQ (valueBoxOf (knob)->getText(), "0.0");

    // A fader position that stands for a level a hair below 0 dB.
    w.m_layerLevelSlider->setValue (-10.5001, juce::sendNotificationSync);
    EXPECT_EQ (w.m_layerSliderDisplay->getText(), "0.0");
}

TEST_F (Window, PadShowsANewObjectNumberAndTheGrabbedBallAtOnce)
{
    auto& w = open();
    auto& pad = *w.m_surfaceSlider;
    // Counts the pad's repaints.
    auto& counter = RepaintCounter::installOn (pad);

    // The host changes the object number: the ball shows it at once, not at some later paint.
    int before = counter.repaints;
    // Set as the host; the window must repaint the pad at this refresh.
    hostSets (I::ObjectNumber, 17);
    refresh();
    EXPECT_EQ (pad.m_objectNumber, 17);
    EXPECT_GT (counter.repaints, before) << "the pad is repainted";

    // Pair on from the window, the second ball grabbed; then the host turns the pair off, and
    // the instance gives the grab back to the first ball. The window keeps showing the pair
    // (host automation of it does not reach the window), so the halo must move.
    click (*w.m_pairButton);
    hostSets (I::X, 0.25f);
    hostSets (I::Y, 0.5f);
    hostSets (I::X2, 0.75f);
    hostSets (I::Y2, 0.5f);
    refresh();
    // Pad coordinates as this test uses them: x · 216 + 22 pixels across, y 0.5 at 130, so the
    // balls sit at 76 and 184.
    const juce::Point<float> first (0.25f * 216 + 22, 130), second (0.75f * 216 + 22, 130);
    // Pressing on the second ball grabs it.
    MouseGesture grab (pad, second);
    grab.release();
    ASSERT_EQ (plugin->m_grabbedBall.load(), 2);
    refresh();

    // The host turns the pair off, and the refresh must show the grab back on the first ball.
    hostSets (I::PairOn, 0);
    before = counter.repaints;
    refresh();
    EXPECT_EQ (plugin->m_grabbedBall.load(), 1);
    EXPECT_GT (counter.repaints, before);

    // Ball radius 15.5 (z 0.5); the halo ring runs 5 pixels beyond it.
    const auto image = snapshot (pad, "pad-grab-given-back");
    // 18 pixels above a centre lies in the halo ring, which runs from 15.5 to 20.5 pixels out.
    const auto aboveBy = [&image] (juce::Point<float> centre, float dy) { return colourAt (image, static_cast<int> (centre.x), static_cast<int> (centre.y - dy)); };
    EXPECT_EQ (aboveBy (first, 18.0f), "FFCECECE") << "halo on the first ball";
    EXPECT_EQ (aboveBy (second, 18.0f), "FF222222") << "none on the second";
}

TEST_F (Window, EveryTextItShowsFitsOnItsLine)
{
    auto& w = open();
    // Only the window's direct slider children.
    std::vector<juce::Slider*> sliders;
    for (auto* child : w.getChildren())
        if (auto* s = dynamic_cast<juce::Slider*> (child))
            sliders.push_back (s);

    // Both slider sets, the spread knob, every item of each choice box, and every slider and
    // value box at both ends of its range with the longest numbers they show.
    for (const bool sphericalPair : { false, true })
    {
        // Set as the engine, since the window follows the engine's switches and not the host's.
        engineSets (I::Coordinate, sphericalPair ? 1.0f : 0.0f);
        engineSets (I::PairOn, sphericalPair ? 1.0f : 0.0f);
        refresh();

        for (int item = 1; item <= 5; ++item)
        {
            // Items past a box's count stay on its last item.
            for (auto* box : { w.m_spaceCombo.get(), w.m_coordCombo.get(), w.m_renderCombo.get() })
                box->setSelectedId (juce::jmin (item, box->getNumItems()), juce::dontSendNotification);

            for (const bool top : { false, true })
            {
                // Every slider is placed at one end of its range, silently.
                for (auto* s : sliders)
                    s->setValue (top ? s->getMaximum() : s->getMinimum(), juce::dontSendNotification);
                // 128 gives the pad its widest number.
                w.m_surfaceSlider->m_objectNumber = top ? 128 : 1;

                const auto state = juce::String (sphericalPair ? "spherical with pair" : "cartesian") + ", item " + juce::String (item) + (top ? ", top" : ", bottom");
                SCOPED_TRACE (state);
                const auto drawn = drawnText (w);
                const auto runs = drawn.runs.joinIntoString (" | ");

                // Each text shown must appear in one drawn run; spaces are removed before the
                // comparison.
                for (const auto& text : textsShown (w))
                    EXPECT_TRUE (drawn.runs.contains (text.removeCharacters (" "))) << "\"" << text << "\" is not drawn whole; drawn: " << runs;
                for (const auto& run : drawn.runs)
                    EXPECT_FALSE (run.contains ("...")) << "cut short: " << run << " in " << runs;
                // A small tolerance allows float rounding at the minimum scale.
                EXPECT_GE (drawn.narrowestScale, kMinimumTextScale - 1.0e-4f) << "squeezed beyond reading";
            }
        }
    }
}

TEST_F (Window, StepperWrapsAndKeepsTheNumberWithinRange)
{
    auto& w = open();
    auto& stepper = *w.m_objectNumberStepper;
    struct Case
    {
        int start;
        const char* shown;
        bool up;
        int expected;
        bool posted;
    };
    // Up from 128 wraps to 1 and down from 1 wraps to 128. Steps start from the number shown, not
    // from the parameter: "0" gives 1 upward and 128 downward, and "300" downward gives 128. A
    // step that lands on the current number posts nothing.
    const Case cases[] = {
        { 128, "128", true, 1, true },
        { 1, "1", false, 128, true },
        { 5, "0", true, 1, true },
        { 5, "0", false, 128, true },
        { 8, "7", true, 8, false }, // stepping to the current number writes nothing
        { 5, "9999999999999999", true, 1, true },
        { 5, "9999999999999999", false, 128, true },
        { 128, "300", false, 128, true },
        { 40, "41", false, 40, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.start) + " showing " + c.shown + (c.up ? " >" : " <"));
        // Set directly on the parameter, then the pending sets are cleared.
        plugin->m_paramObjectNumber->SetParameterValue (static_cast<float> (c.start));
        quiet();
        plugin->m_sentLastTick = { T::Position };
        // The field is given a text without notifying anyone.
        stepper.m_field.setText (c.shown, false);
        // Zeroed so the check below sees the pad's number set even when nothing is posted.
        w.m_surfaceSlider->m_objectNumber = 0;

        auto& button = c.up ? stepper.m_upButton : stepper.m_downButton;
        click (button);

        EXPECT_EQ (value (I::ObjectNumber), static_cast<float> (c.expected));
        EXPECT_EQ (posted (T::ObjectNumber), c.posted ? std::optional (DataChangeSource::Editor) : std::nullopt);
        EXPECT_EQ (plugin->m_sentLastTick.empty(), c.posted);
        EXPECT_EQ (w.m_surfaceSlider->m_objectNumber, c.expected) << "the pad's number is set in every case";
        // The step button does not stay down after the click.
        EXPECT_FALSE (button.getToggleState());
    }
}

TEST_F (Window, AddressFieldAppliesOnlyACanonicalAddress)
{
    auto& w = open();
    auto& field = *w.m_ipAddressField;
    auto& link = *CController::GetInstanceWithoutCreating();

    struct Case
    {
        const char* typed;
        bool applied;
    };
    const Case cases[] = {
        { "127.0.0.2", true },
        { "192.168.001.20", false },
        { "192.168.1", false },
        { "300.1.1.1", false },
        { "127.0.0.3.", false },
        { "", false },
        { "0.0.0.0", false },
        { "255.255.255.255", false },
        { "224.0.0.251", false },
        { "239.1.2.3", false },
        { "127.1.20.3", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        const auto before = link.GetIpAddress();
        retype (field, c.typed);
        w.textEditorFocusLost (field);

        // A refused text leaves the link's address as it was.
        EXPECT_EQ (link.GetIpAddress(), c.applied ? juce::String (c.typed) : before);
        EXPECT_EQ (field.getText(), c.applied ? juce::String (c.typed) : before) << "a rejected text gives way to the current address";
    }

    // An address set by the engine reaches the field at the next refresh.
    quiet();
    link.SetIpAddress (DataChangeSource::Remote, "127.0.0.9");
    refresh();
    EXPECT_EQ (field.getText(), "127.0.0.9");
}

TEST_F (Window, AddressShownIsACopyTakenWhileDiscoveryReplacesIt)
{
    auto& w = open();
    auto& field = *w.m_ipAddressField;
    auto& link = *CController::GetInstanceWithoutCreating();
    // The only addresses the field may show.
    const juce::StringArray possible { OSC_DEFAULT_IP, "127.0.0.2", "127.0.0.3" };

    // Discovery hands engines to the link on a thread of its own, each one while the window
    // is refreshing (in step with it, so that neither side starves the other of the lock).
    std::atomic<int> rounds { 0 };
    std::atomic<bool> finished { false };
    // Change i waits until i refresh rounds have finished, so the two threads take turns and 300
    // changes run alongside 300 refreshes.
    std::thread discovery ([&] {
        for (int i = 0; i < 300; ++i)
        {
            while (rounds.load() < i)
                std::this_thread::yield();
            link.SetIpAddress (DataChangeSource::Remote, possible[1 + i % 2]);
        }
        finished = true;
    });

    // Each round the field must show one whole address, after a refresh and after a refused text
    // is replaced by the current address.
    while (! finished.load())
    {
        w.UpdateGui (true);
        EXPECT_TRUE (possible.contains (field.getText())) << field.getText();
        retype (field, "1.2.3");
        w.textEditorFocusLost (field);
        EXPECT_TRUE (possible.contains (field.getText())) << field.getText();
        ++rounds;
    }
    discovery.join();
}

TEST_F (Window, SwitchesWriteTheirParametersAsTheWindowsChange)
{
    auto& w = open();

    // Both switches start on: the first click writes 0 and the second 1, each posted as the
    // window's change.
    for (auto [button, index, type] : { std::tuple { w.m_reverbOnButton.get(), I::ReverbOn, T::ReverbOn }, { w.m_layerOnButton.get(), I::LayerOn, T::LayerOn } })
    {
        for (const float expected : { 0.0f, 1.0f })
        {
            quiet();
            click (*button);
            EXPECT_EQ (value (index), expected);
            EXPECT_EQ (posted (type), DataChangeSource::Editor);
        }
    }

    // The OSC switch: the cached flag and the record of sent types change only when the flag
    // does; the parameter is written in every case.
    quiet();
    plugin->m_sentLastTick = { T::Width };
    // The flag changes from on to off, so it is cleared, the sent types are forgotten and 0 is
    // written.
    click (*w.m_oscButton);
    EXPECT_FALSE (plugin->m_oscOn.load());
    EXPECT_TRUE (plugin->m_sentLastTick.empty());
    EXPECT_EQ (value (I::OscOn), 0.0f);
    EXPECT_EQ (posted (T::OscOn), DataChangeSource::Editor);

    // The flag is set directly and the button clicked back on, which writes 1.
    plugin->m_oscOn = true;
    click (*w.m_oscButton);
    EXPECT_EQ (value (I::OscOn), 1.0f);
    plugin->m_sentLastTick = { T::Width };
    plugin->m_oscOn = false;
    hostSets (I::OscOn, 1.0f);
    // The host had set the parameter to 1 but the flag was already false, so this click writes 0
    // and leaves the one sent type in place.
    click (*w.m_oscButton);
    EXPECT_FALSE (plugin->m_oscOn.load());
    EXPECT_EQ (plugin->m_sentLastTick.size(), 1u) << "left alone when the flag already matched";
    EXPECT_EQ (value (I::OscOn), 0.0f);

    // Pair shows the spread knob and lets it write; pair off hides it and silences it.
    quiet();
    // Pair on writes 1, gives the pad its pair, and shows the spread knob and its caption.
    click (*w.m_pairButton);
    EXPECT_EQ (value (I::PairOn), 1.0f);
    EXPECT_EQ (posted (T::PairOn), DataChangeSource::Editor);
    EXPECT_TRUE (w.m_surfaceSlider->m_pairOn);
    EXPECT_TRUE (w.m_spreadKnob->isVisible());
    EXPECT_TRUE (w.m_spreadLabel->isVisible());
    w.m_spreadKnob->setValue (0.5, juce::sendNotificationSync);
    EXPECT_NEAR (value (I::Spread), 0.5f, 1e-4);

    click (*w.m_pairButton);
    EXPECT_EQ (value (I::PairOn), 0.0f);
    EXPECT_FALSE (w.m_surfaceSlider->m_pairOn);
    EXPECT_FALSE (w.m_spreadKnob->isVisible());
    EXPECT_FALSE (w.m_spreadLabel->isVisible());
    // With the pair off the knob is not listened to, and spread keeps 0.5.
    w.m_spreadKnob->setValue (1.5, juce::sendNotificationSync);
    EXPECT_NEAR (value (I::Spread), 0.5f, 1e-4);
}

TEST_F (Window, PairOffFromTheWindowGivesTheSlidersTheFirstBallBack)
{
    auto& w = open();
    click (*w.m_pairButton);
    hostSets (I::X, 0.2f);
    hostSets (I::X2, 0.8f);
    plugin->m_grabbedBall = 2; // as the pad does when the second ball is grabbed
    w.setSlidersCartesianOrPolar();
    EXPECT_NEAR (w.m_xSlider->getValue(), 0.8, 1e-6);
    quiet();

    // Turning the pair off gives the grab back to ball 1. The Position record is posted as
    // Processor, and the sliders show ball 1's x of 0.2.
    click (*w.m_pairButton);
    EXPECT_EQ (plugin->m_grabbedBall.load(), 1);
    EXPECT_EQ (posted (T::Position), DataChangeSource::Processor);
    EXPECT_NEAR (w.m_xSlider->getValue(), 0.2, 1e-6);

    // x now writes ball 1 and leaves X2 at 0.8.
    w.m_xSlider->setValue (0.4, juce::sendNotificationSync);
    EXPECT_NEAR (value (I::X), 0.4f, 1e-6);
    EXPECT_NEAR (value (I::X2), 0.8f, 1e-6);
}

TEST_F (Window, ChoiceBoxesWriteTheirChoiceAndCoordinateSwitchesTheSliderSet)
{
    auto& w = open();

    quiet();
    // Box id 3 is index 2: ids run one above the indexes.
    w.m_spaceCombo->setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (plugin->m_paramSpace->getIndex(), 2);
    EXPECT_EQ (posted (T::Space), DataChangeSource::Editor);

    quiet();
    w.m_renderCombo->setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (plugin->m_paramRenderMode->getIndex(), 1);
    EXPECT_EQ (posted (T::RenderMode), DataChangeSource::Editor);

    quiet();
    w.m_coordCombo->setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), 1);
    EXPECT_EQ (posted (T::Coordinate), DataChangeSource::Editor);
    for (auto* s : { w.m_xSlider.get(), w.m_ySlider.get(), w.m_zSlider.get() })
        EXPECT_FALSE (s->isVisible());
    for (auto* s : { w.m_azimSlider.get(), w.m_elevSlider.get(), w.m_distSlider.get() })
        EXPECT_TRUE (s->isVisible());

    // A hidden slider set is not listened to. The ball is at the centre: azimuth 90 is shown.
    w.m_xSlider->setValue (0.9, juce::sendNotificationSync);
    // Hidden sliders are not listened to, so X stays at the centre's 0.5.
    EXPECT_EQ (value (I::X), 0.5f);
    // The centre shows azimuth 90, so distance 1 moves the ball to x = 1.
    w.m_distSlider->setValue (1.0, juce::sendNotificationSync);
    EXPECT_NEAR (value (I::X), 1.0f, 1e-4);

    // Back to cartesian: x shows the ball's 1.0, and the now-hidden azimuth slider writes nothing.
    w.m_coordCombo->setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), 0);
    EXPECT_TRUE (w.m_xSlider->isVisible());
    EXPECT_FALSE (w.m_azimSlider->isVisible());
    EXPECT_NEAR (w.m_xSlider->getValue(), 1.0, 1e-6) << "the set shown starts from the ball";
    w.m_azimSlider->setValue (-90, juce::sendNotificationSync);
    EXPECT_NEAR (value (I::X), 1.0f, 1e-4);
}

//==============================================================================
TEST_F (Window, KnobDragIsOneGestureOfTheWindowAndPositionSliderDragsAreNot)
{
    auto& w = open();
    GestureRecorder width (*plugin->m_paramWidth);

    // Pressing the knob opens the user's gesture: one begin, and drags only send values.
    MouseGesture knob (*w.m_widthKnob, { 29, 29 });
    EXPECT_EQ (width.begins, 1);
    EXPECT_TRUE (plugin->m_paramWidth->m_userGesture);
    knob.dragTo ({ 29, 5 });
    knob.dragTo ({ 29, 0 });
    EXPECT_GT (width.values, 0);
    EXPECT_EQ (width.begins, 1);
    EXPECT_EQ (width.ends, 0);
    // Release ends it and resets the counter to idle.
    knob.release();
    EXPECT_EQ (width.ends, 1);
    EXPECT_FALSE (plugin->m_paramWidth->m_userGesture);
    EXPECT_EQ (plugin->m_paramWidth->m_gestureTicks, kGestureTicksIdle);

    // A position slider drag sends values but opens no user gesture; its moves go through
    // programmatic gestures.
    MouseGesture slider (*w.m_xSlider, { 130, 30 });
    slider.dragTo ({ 200, 30 });
    flushMessages(); // the slider reports its moves asynchronously
    EXPECT_NE (value (I::X), 0.5f);
    EXPECT_FALSE (plugin->m_paramX->m_userGesture) << "the slider's moves form programmatic gestures";
    slider.release();

    // Position sliders map to the grabbed ball's parameter; the fader and the spread knob map to
    // the same one for either ball. Azimuth and nullptr map to Unassigned.
    for (const auto& [control, ball1, ball2] : { std::tuple { static_cast<const CSlider*> (w.m_xSlider.get()), I::X, I::X2 },
                                                 { w.m_ySlider.get(), I::Y, I::Y2 },
                                                 { w.m_zSlider.get(), I::Z, I::Z2 },
                                                 { w.m_layerLevelSlider.get(), I::LayerLevel, I::LayerLevel },
                                                 { w.m_spreadKnob.get(), I::Spread, I::Spread },
                                                 { w.m_azimSlider.get(), I::Unassigned, I::Unassigned },
                                                 { nullptr, I::Unassigned, I::Unassigned } })
    {
        plugin->m_grabbedBall = 1;
        EXPECT_EQ (w.GetParameterIndexForSlider (control), ball1);
        plugin->m_grabbedBall = 2;
        EXPECT_EQ (w.GetParameterIndexForSlider (control), ball2);
    }
}

TEST_F (Window, WhileTheHostHasTheInstanceDeactivatedAKnobDragOpensNoGesture)
{
    auto& w = open();
    GestureRecorder width (*plugin->m_paramWidth);
    MouseGesture knob (*w.m_widthKnob, { 29, 29 });
    knob.dragTo ({ 29, 10 });

    // The host deactivates mid-drag: the gesture ends then, and the drag goes on without one,
    // since nothing would end a gesture opened now before the host activates the instance.
    plugin->releaseResources();
    // Deactivation mid-drag ends the open gesture at once.
    EXPECT_EQ (width.ends, 1);
    const int values = width.values;
    // The drag keeps sending values to the host, but no gesture begins.
    knob.dragTo ({ 29, 0 });
    knob.release();
    EXPECT_GT (width.values, values) << "the host still hears of the values";
    EXPECT_EQ (width.begins, 1);
    EXPECT_EQ (width.ends, 1);

    // A new drag while the instance is deactivated still begins nothing.
    MouseGesture again (*w.m_widthKnob, { 29, 29 });
    again.dragTo ({ 29, 40 });
    again.release();
    EXPECT_EQ (width.begins, 1);
}

TEST_F (Window, AGestureOfTheWindowEndsWhenTheWindowOrTheKnobGoesAwayMidDrag)
{
    {
        auto& w = open();
        GestureRecorder reverb (*plugin->m_paramReverbLevel);
        MouseGesture knob (*w.m_reverbKnob, { 29, 29 });
        knob.dragTo ({ 29, 10 });
        ASSERT_TRUE (plugin->m_paramReverbLevel->m_userGesture);

        // Destroying the window mid-drag ends its gesture and resets the parameter's counter.
        editor.reset();
        EXPECT_EQ (reverb.ends, 1);
        EXPECT_FALSE (plugin->m_paramReverbLevel->m_userGesture);
        EXPECT_EQ (plugin->m_paramReverbLevel->m_gestureTicks, kGestureTicksIdle);
    }

    // The engine turns pair off while the user drags the spread knob: the window stops
    // listening to the knob, so the release would never reach it.
    auto& w = open();
    click (*w.m_pairButton);
    GestureRecorder spread (*plugin->m_paramSpread);
    MouseGesture knob (*w.m_spreadKnob, { 29, 29 });
    knob.dragTo ({ 29, 10 });
    ASSERT_TRUE (plugin->m_paramSpread->m_userGesture);

    // The engine turns the pair off mid-drag; the refresh hides the knob and ends the gesture
    // there.
    engineSets (I::PairOn, 0.0f);
    refresh();
    EXPECT_FALSE (w.m_spreadKnob->isVisible());
    EXPECT_EQ (spread.ends, 1);
    EXPECT_FALSE (plugin->m_paramSpread->m_userGesture);
    // The release reaches nothing, so no second end is sent.
    knob.release();
    EXPECT_EQ (spread.ends, 1);
}

// A typed object number, a switch and a choice each open a gesture that the tick would end
// 450 ms later, maybe on another thread by then: closing the window ends them at once.
TEST_F (Window, ClosingTheWindowEndsTheGesturesItsChangesOpened)
{
    auto& w = open();
    GestureRecorder number (*plugin->m_paramObjectNumber), reverb (*plugin->m_paramReverbOn), space (*plugin->m_paramSpace);
    retype (w.m_objectNumberStepper->m_field, "7");
    w.textEditorFocusLost (w.m_objectNumberStepper->m_field);
    click (*w.m_reverbOnButton);
    w.m_spaceCombo->setSelectedId (3, juce::sendNotificationSync);
    // The typed 7 was applied, so it opened a gesture.
    ASSERT_EQ (truncateToInt (plugin->m_paramObjectNumber->get()), 7);
    ASSERT_EQ (number.begins + reverb.begins + space.begins, 3);

    // Closing the window sends all three ends.
    editor.reset();
    EXPECT_EQ (number.ends, 1);
    EXPECT_EQ (reverb.ends, 1);
    EXPECT_EQ (space.ends, 1);

    // Nothing is left for the tick to end again.
    for (int i = 0; i < 2 * kGestureTicksIdle; ++i)
        CController::GetInstanceWithoutCreating()->timerCallback();
    // Ticks run after the close end nothing more.
    EXPECT_EQ (number.ends + reverb.ends + space.ends, 3);
}

//==============================================================================
TEST_F (Window, RefreshFollowsValuesFromEveryoneAndSwitchesOnlyFromWindowOrEngine)
{
    auto& w = open();
    const auto near = [] (double a, double b) { return std::abs (a - b) < 1e-5; };

    struct Shown
    {
        I index;
        float value;
        std::function<bool()> shows;
    };
    // Values set as the host reach the window at the next refresh.
    const Shown values[] = {
        { I::X, 0.25f, [&] { return near (w.m_xSlider->getValue(), 0.25); } },
        { I::LayerLevel, -6.0f, [&] { return w.m_layerSliderDisplay->getText() == "-6.0"; } },
        { I::LayerNum, 4.0f, [&] { return w.m_layerNumSlider->getValue() == 4.0; } },
        { I::LayerOn, 0.0f, [&] { return ! w.m_layerOnButton->getToggleState(); } },
        { I::Width, 0.5f, [&] { return near (w.m_widthKnob->getValue(), 0.5); } },
        { I::CurvePos, 0.75f, [&] { return near (w.m_curveKnob->getValue(), 0.75); } },
        { I::ReverbLevel, -20.0f, [&] { return near (w.m_reverbKnob->getValue(), -20.0); } },
        { I::Spread, 0.25f, [&] { return near (w.m_spreadKnob->getValue(), 0.25); } },
        { I::ObjectNumber, 17.0f, [&] { return w.m_objectNumberStepper->m_field.getText() == "17" && w.m_surfaceSlider->m_objectNumber == 17; } },
    };
    for (const auto& v : values)
    {
        SCOPED_TRACE (static_cast<int> (v.index));
        hostSets (v.index, v.value);
        refresh();
        EXPECT_TRUE (v.shows());
    }

    struct Switch
    {
        I index;
        float fromEngine, fromHost;
        std::function<int()> shown;
        int engineShown;
    };
    // Each switch is set first by the engine and then to another value by the host; the window
    // keeps showing the engine's value. Box ids run one above the value, so Space 2 shows id 3.
    const Switch switches[] = {
        { I::ReverbOn, 0, 1, [&] { return w.m_reverbOnButton->getToggleState() ? 1 : 0; }, 0 },
        { I::OscOn, 0, 1, [&] { return w.m_oscButton->getToggleState() ? 1 : 0; }, 0 },
        { I::PairOn, 1, 0, [&] { return w.m_pairButton->getToggleState() ? 1 : 0; }, 1 },
        { I::Space, 2, 4, [&] { return w.m_spaceCombo->getSelectedId(); }, 3 },
        { I::Coordinate, 1, 0, [&] { return w.m_coordCombo->getSelectedId(); }, 2 },
        { I::RenderMode, 1, 2, [&] { return w.m_renderCombo->getSelectedId(); }, 2 },
    };
    for (const auto& s : switches)
    {
        SCOPED_TRACE (static_cast<int> (s.index));
        engineSets (s.index, s.fromEngine);
        refresh();
        EXPECT_EQ (s.shown(), s.engineShown);
        hostSets (s.index, s.fromHost);
        refresh();
        EXPECT_EQ (s.shown(), s.engineShown) << "host automation of a switch does not reach the window";
    }
    // The last engine values left the pair on and the coordinates spherical.
    EXPECT_TRUE (w.m_spreadKnob->isVisible()) << "pair on from the engine";
    EXPECT_TRUE (w.m_azimSlider->isVisible()) << "spherical from the engine";
}

TEST_F (Window, EngineConfirmingASwitchTheHostSetShowsItInTheWindow)
{
    auto& w = open();
    auto& link = *CController::GetInstanceWithoutCreating();
    // The object number, for the address of the engine's reply.
    const int object = truncateToInt (plugin->m_paramObjectNumber->get());
    // Sorts what is queued, then runs one tick of the link.
    const auto tick = [&] {
        settle (hub(), MessageLoop::hold);
        link.timerCallback();
    };
    // Runs kQuietTicks ticks before the cases begin.
    for (int i = 0; i < CController::kQuietTicks; ++i)
        tick();

    struct Case
    {
        I index;
        T type;
        const char* reply;
        int value;
        std::function<int()> shown;
        int expected;
    };
    // Each case: the parameter, its type, the engine's reply address, the value, what the window
    // shows and what it must show after the reply. Combo boxes show id value + 1.
    const Case cases[] = {
        { I::PairOn, T::PairOn, "/qv/plugin/obj/pair/on/%d", 1, [&] { return w.m_pairButton->getToggleState() ? 1 : 0; }, 1 },
        { I::ReverbOn, T::ReverbOn, "/qv/plugin/rev/obj/on/%d", 0, [&] { return w.m_reverbOnButton->getToggleState() ? 1 : 0; }, 0 },
        { I::Space, T::Space, "/qv/plugin/obj/space/%d", 3, [&] { return w.m_spaceCombo->getSelectedId(); }, 4 },
        { I::RenderMode, T::RenderMode, "/qv/plugin/obj/render/mode/%d", 2, [&] { return w.m_renderCombo->getSelectedId(); }, 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reply);
        const int shownBefore = c.shown();
        ASSERT_NE (shownBefore, c.expected);

        // The host first: the window does not follow it, the link sends it.
        hostSets (c.index, static_cast<float> (c.value));
        // The window does not follow the host's switch.
        refresh();
        EXPECT_EQ (c.shown(), shownBefore);
        tick(); // sends the change
        tick(); // the next tick no longer holds back the engine's reply to it

        // Then the engine confirms the same value.
        auto& parameter = *plugin->getParameters()[static_cast<int> (c.index)];
        GestureRecorder host (parameter);
        // The reply carries the same value the host set, for this instance's object number.
        juce::OSCMessage reply { juce::OSCAddressPattern (juce::String::formatted (c.reply, object)) };
        reply.addInt32 (c.value);
        link.oscMessageReceived (reply);
        refresh();

        // The engine's confirmation makes the window show the value.
        EXPECT_EQ (c.shown(), c.expected) << "the window shows what the instance has";
        EXPECT_EQ (host.values + host.begins, 0) << "the host hears nothing of an unchanged value";
        EXPECT_FALSE (hub().isParameterChanged (DataChangeSource::Remote, c.type)) << "nothing goes back to the engine";
    }
}

TEST_F (Window, RefreshTimerSlowsAfterSixteenQuietTicksAndSpeedsUpOnChange)
{
    auto& w = open();
    // 33 ms while changes come.
    EXPECT_EQ (w.getTimerInterval(), 33);
    quiet();

    hostSets (I::X, 0.3f);
    refresh();
    EXPECT_EQ (w.m_idleTicks, 0);

    // Fifteen quiet ticks leave the timer fast.
    for (int tick = 1; tick <= 15; ++tick)
        w.timerCallback();
    EXPECT_EQ (w.m_idleTicks, 15);
    EXPECT_EQ (w.getTimerInterval(), 33);
    // The sixteenth quiet tick slows it to 118 ms; the count of idle ticks stays at 15 afterwards.
    w.timerCallback();
    EXPECT_EQ (w.getTimerInterval(), 118);
    w.timerCallback();
    EXPECT_EQ (w.getTimerInterval(), 118);
    EXPECT_EQ (w.m_idleTicks, 15);

    // A change is found at the next tick, which speeds the timer up again and shows the new x.
    hostSets (I::X, 0.4f);
    settle (hub(), MessageLoop::hold);
    w.timerCallback();
    EXPECT_EQ (w.getTimerInterval(), 33);
    EXPECT_EQ (w.m_idleTicks, 0);
    EXPECT_NEAR (w.m_xSlider->getValue(), 0.4, 1e-6);

    // A tested type that no refresh takes out keeps the timer fast for good.
    CController::GetInstanceWithoutCreating()->SetIpAddress (DataChangeSource::Remote, "127.0.0.5");
    // ConnectionState stays pending in the Editor set, since no refresh takes it out, so every
    // tick sees a change.
    settle (hub(), MessageLoop::hold);
    for (int tick = 0; tick < 40; ++tick)
        w.timerCallback();
    EXPECT_EQ (w.getTimerInterval(), 33);
    EXPECT_TRUE (hub().isParameterChanged (DataChangeSource::Editor, T::ConnectionState));
}

//==============================================================================
TEST_F (Window, PaintsBackgroundPanelLogoAndSeparatorsAndRendersItsPictures)
{
    // Values that place the balls and turn the knobs away from their starting positions.
    for (auto [index, v] : { std::pair { I::X, 0.3f }, { I::Y, 0.7f }, { I::Z, 0.4f }, { I::X2, 0.75f }, { I::Y2, 0.35f }, { I::LayerLevel, -6.0f }, { I::Width, 1.4f }, { I::ReverbLevel, -12.0f }, { I::CurvePos, 0.3f }, { I::Spread, 0.6f }, { I::LayerNum, 2.0f } })
        hostSets (index, v);
    plugin->m_paramObjectNumber->SetParameterValue (12.0f);

    auto& w = open();
    // The window as drawn with the cartesian sliders.
    const auto cartesian = snapshot (w, "window-cartesian");

    // Colours at chosen points: the background, the panel, and two separator lines.
    EXPECT_EQ (colourAt (cartesian, 1, 1), "FF222222") << "background";
    EXPECT_EQ (colourAt (cartesian, 20, 60), "FF333333") << "panel";
    EXPECT_EQ (colourAt (cartesian, 1, 200), "FF222222") << "left of the panel";
    EXPECT_EQ (colourAt (cartesian, 381, 240), "FF222222") << "first separator";
    EXPECT_EQ (colourAt (cartesian, 561, 60), "FF222222") << "second separator";
    EXPECT_EQ (colourAt (cartesian, 384, 240), "FF333333");

    // The logo covers part of its 50 by 43 area at the lower left with its own colours.
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    ASSERT_TRUE (logo.isValid());
    int same = 0, drawn = 0;
    // Every opaque pixel of the logo must appear unchanged at (8 + x, 370 + y).
    for (int y = 0; y < 43; ++y)
        for (int x = 0; x < 50; ++x)
            if (logo.getPixelAt (x, y).getAlpha() == 0xFF)
            {
                ++drawn;
                same += cartesian.getPixelAt (8 + x, 370 + y) == logo.getPixelAt (x, y) ? 1 : 0;
            }
    EXPECT_GT (drawn, 0);
    EXPECT_EQ (same, drawn);

    // The engine switches to spherical with pair, so the spread knob appears.
    engineSets (I::Coordinate, 1.0f);
    engineSets (I::PairOn, 1.0f);
    refresh();
    const auto spherical = snapshot (w, "window-spherical-pair");
    // Pixels inside the spread knob's area differ between the two states.
    EXPECT_FALSE (samePixels (cartesian, spherical, { 400, 276, 58, 100 })) << "the spread knob appears";
}
