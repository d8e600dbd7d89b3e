#include "BundleHost.h"

juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);

    juce::MemoryBlock component;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize()))
        if (auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());
    return component;
}

juce::String engineAddressOf (juce::AudioPluginInstance& plugin)
{
    const auto chunk = componentStateOf (plugin);
    const auto* bytes = static_cast<const char*> (chunk.getData());
    juce::String address;
    for (size_t i = 4; i < chunk.getSize() && bytes[i] != 0; ++i)
        address += juce::String::charToString ((juce::juce_wchar) (uint8_t) bytes[i]);
    return address;
}

juce::MemoryBlock withComponentChunk (const juce::MemoryBlock& hostState, const juce::MemoryBlock& chunk)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr)
        return hostState;
    if (auto* component = xml->getChildByName ("IComponent"))
    {
        component->deleteAllTextElements();
        component->addTextElement (chunk.toBase64Encoding());
    }
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (*xml, out);
    return out;
}

juce::MemoryBlock pluginChunk (const juce::String& address, int objectNumber, int oscOn, int layer, int coordinate)
{
    juce::MemoryOutputStream out;
    out.writeInt (65536);
    out.writeString (address);
    for (const auto v : { objectNumber, oscOn, layer, coordinate })
        out.writeInt (v);
    return out.getMemoryBlock();
}

juce::String savedFields (juce::AudioPluginInstance& plugin)
{
    const auto chunk = componentStateOf (plugin);
    juce::MemoryInputStream in (chunk, false);
    in.readInt();
    in.readString();
    const int objectNumber = in.readInt(), oscOn = in.readInt(), layer = in.readInt(), coordinate = in.readInt();
    return "object " + juce::String (objectNumber) + ", osc on " + juce::String (oscOn) + ", layer " + juce::String (layer) + ", coordinate " + juce::String (coordinate);
}

juce::File moduleBinaryOf (const juce::File& bundle)
{
#if JUCE_MAC
    return bundle.getChildFile ("Contents/MacOS").getChildFile (bundle.getFileNameWithoutExtension());
#else
    return bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
#endif
}

BundleHost::BundleHost (const juce::File& bundle)
{
    if (! bundle.isDirectory())
    {
        error = "no bundle at " + bundle.getFullPathName();
        return;
    }

    format.findAllTypesForFile (descriptions, bundle.getFullPathName());
    if (descriptions.isEmpty())
    {
        error = "JUCE's VST3 hosting found no plug-in in " + bundle.getFullPathName();
        return;
    }
    description = descriptions.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> BundleHost::createInstance (double sampleRate, int blockSize)
{
    if (description == nullptr)
        return nullptr;

    juce::String why;
    auto instance = format.createInstanceFromDescription (*description, sampleRate, blockSize, why);
    if (instance == nullptr)
        error = why;
    return instance;
}
