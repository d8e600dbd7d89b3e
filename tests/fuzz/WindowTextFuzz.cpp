// The text a user types into the window: the object number, the engine address, the layer
// level and the reverb knob's value box. The first input byte picks the field; the rest is the
// text.

#include "PluginEditor.h"
#include "PluginFuzzSupport.h"

#include <cstdlib>

namespace
{
struct Window
{
    std::unique_ptr<quorv::CPlugin> plugin = std::make_unique<quorv::CPlugin>();
    std::unique_ptr<juce::AudioProcessorEditor> editor { plugin->createEditor() };
};

Window& window()
{
    static Window w;
    return w;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzz::startJuce();
    window();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    // What a keyboard or a paste gives is Unicode text.
    const auto* text = reinterpret_cast<const char*> (data + 1);
    const auto length = static_cast<int> (size - 1);
    if (! juce::CharPointer_UTF8::isValidString (text, length))
        return 0;
    const auto typed = juce::String::fromUTF8 (text, length);

    auto& w = window();
    auto& editor = *dynamic_cast<quorv::CPluginEditor*> (w.editor.get());
    auto& link = *quorv::CController::GetInstanceWithoutCreating();

    const auto parametersBefore = fuzz::parameterValues (*w.plugin);
    const auto levelBefore = editor.m_layerLevelSlider->getValue();
    const auto addressBefore = link.GetIpAddress();

    // The value box takes any text, typed or pasted into its editor as a user does (the box's
    // own text is only ever what that editor or the knob gives it); what is no number in it must
    // change nothing.
    if ((data[0] & 0x7f) % 4 == 3)
    {
        juce::Label* box = nullptr;
        for (auto* child : editor.m_reverbKnob->getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                box = label;
        box->showEditor();
        auto& boxEditor = *box->getCurrentTextEditor();
        boxEditor.selectAll();
        boxEditor.insertTextAtCaret (typed);
        const auto entered = boxEditor.getText();
        box->hideEditor (false);
        if (! quorv::ReadTypedNumber (entered) && fuzz::parameterValues (*w.plugin) != parametersBefore)
            std::abort();
        fuzz::checkParameters (*w.plugin);
        return 0;
    }

    juce::TextEditor* fields[] = { &editor.m_objectNumberStepper->m_field, editor.m_ipAddressField.get(), editor.m_layerSliderDisplay.get() };
    auto& field = *fields[(data[0] & 0x7f) % 4];

    // Typed or pasted over the whole field: the field's own filter and length apply, as they
    // do to anything a user enters.
    field.selectAll();
    field.insertTextAtCaret (typed);

    const auto entered = field.getText();
    editor.textEditorFocusLost (field);

    // A field given no number keeps its value: nothing is written, the fader does not move.
    if (&field != editor.m_ipAddressField.get() && ! quorv::ReadTypedNumber (entered) && (fuzz::parameterValues (*w.plugin) != parametersBefore || editor.m_layerLevelSlider->getValue() != levelBefore))
        std::abort();

    // The field repaints itself from what it holds.
    juce::Image image (juce::Image::ARGB, juce::jmax (1, field.getWidth()), juce::jmax (1, field.getHeight()), true);
    juce::Graphics g (image);
    field.paintEntireComponent (g, true);

    fuzz::checkParameters (*w.plugin);

    // The engine address changes only to typed text that JUCE's address class reads back
    // unchanged and that an engine can have.
    const auto addressAfter = link.GetIpAddress();
    if (addressAfter != addressBefore && (&field != editor.m_ipAddressField.get() || addressAfter != entered || juce::IPAddress (entered).toString() != entered || ! quorv::parseEngineAddress (entered)))
        std::abort();

    const auto level = editor.m_layerLevelSlider->getValue();
    if (! std::isfinite (level) || level < -84.0 || level > 12.0)
        std::abort();
    return 0;
}
