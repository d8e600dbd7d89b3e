/*
 * Helpers that host the real VST3 bundle through JUCE's VST3PluginFormat and reach below JUCE to
 * the component itself. componentStateOf and withComponentChunk read and replace the component
 * chunk that JUCE keeps base64-encoded inside an XML "IComponent" element of the host state.
 * storedFieldsIn parses that chunk in the layout that pluginChunk writes. The component calls (get
 * and set state, activate, terminate, process) each find the IComponent through componentOf, and
 * report failure when the instance is not a VST3 client. BundleHost scans the bundle once in its
 * constructor and then creates instances from the first description found.
 */
#include "BundleHost.h"

// The SDK's own headers are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>
#pragma GCC diagnostic pop

namespace
{
Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& plugin)
{
    // Only a VST3 client sets `component`; any other kind of instance leaves it null, and every
    // caller below treats null as failure.
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = static_cast<Steinberg::Vst::IComponent*> (client.getIComponentPtr()); }
        Steinberg::Vst::IComponent* component = nullptr;
    };

    Visitor visitor;
    plugin.getExtensions (visitor);
    return visitor.component;
}
} // namespace

juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);

    juce::MemoryBlock component;
    // State that does not parse as XML, or that has no IComponent child, gives an empty block.
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize()))
        if (auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());
    return component;
}

StoredFields storedFieldsIn (const juce::MemoryBlock& chunk)
{
    const auto* bytes = static_cast<const char*> (chunk.getData());
    StoredFields fields;
    // Starts at byte 4, past the version, and reads address bytes one by one as Latin-1 characters
    // up to the zero byte or the end of the chunk.
    size_t i = 4;
    for (; i < chunk.getSize() && bytes[i] != 0; ++i)
        fields.address += juce::String::charToString ((juce::juce_wchar) (uint8_t) bytes[i]);

    // Each call moves past four bytes even when they are not all there, so a short chunk gives 0
    // for its missing field and for every field after it.
    const auto next = [&] {
        const auto at = i;
        i += 4;
        return at + 4 <= chunk.getSize() ? (int) juce::ByteOrder::littleEndianInt (bytes + at) : 0;
    };
    // Example: address "ab" fills bytes 4 and 5 and its zero is byte 6; the four fields then come
    // from bytes 7, 11, 15 and 19, so all four need a chunk of at least 23 bytes.
    ++i; // the address's zero byte
    fields.objectNumber = next();
    fields.oscOn = next();
    fields.layer = next();
    fields.coordinate = next();
    return fields;
}

juce::String engineAddressOf (juce::AudioPluginInstance& plugin)
{
    return storedFieldsIn (componentStateOf (plugin)).address;
}

juce::MemoryBlock pluginChunk (const juce::String& address, int objectNumber, int oscOn, int layer, int coordinate)
{
    juce::MemoryOutputStream out;
    // JUCE's MemoryOutputStream writes ints little-endian and the string as UTF-8 with its zero
    // byte, the layout storedFieldsIn reads back.
    out.writeInt (65536);
    out.writeString (address);
    for (const auto v : { objectNumber, oscOn, layer, coordinate })
        out.writeInt (v);
    return out.getMemoryBlock();
}

std::optional<juce::MemoryBlock> getComponentState (juce::AudioPluginInstance& plugin)
{
    auto* component = componentOf (plugin);
    // The false flag adopts the reference from new rather than adding one, so the stream is freed
    // when `stream` goes out of scope, on the early return too.
    const Steinberg::IPtr<Steinberg::MemoryStream> stream (new Steinberg::MemoryStream(), false);
    if (component == nullptr || component->getState (stream) != Steinberg::kResultOk)
        return std::nullopt;
    return juce::MemoryBlock (stream->getData(), (size_t) stream->getSize());
}

bool setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& chunk)
{
    auto* component = componentOf (plugin);
    // MemoryStream wraps a non-const pointer without copying, so the copy must live until setState
    // has returned, which it does as a local here.
    auto copy = chunk; // the stream reads it in place
    const Steinberg::IPtr<Steinberg::MemoryStream> stream (new Steinberg::MemoryStream (copy.getData(), (Steinberg::TSize) copy.getSize()), false);
    return component != nullptr && component->setState (stream) == Steinberg::kResultOk;
}

bool setComponentActive (juce::AudioPluginInstance& plugin, bool active)
{
    auto* component = componentOf (plugin);
    return component != nullptr && component->setActive (active ? 1 : 0) == Steinberg::kResultOk;
}

bool terminateComponent (juce::AudioPluginInstance& plugin)
{
    auto* component = componentOf (plugin);
    return component != nullptr && component->terminate() == Steinberg::kResultOk;
}

ComponentBlock processComponentBlock (juce::AudioPluginInstance& plugin, int numSamples, std::vector<float*> inputs, std::vector<float*> outputs)
{
    ComponentBlock outcome;
    auto* component = componentOf (plugin);
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    // queryInterface adds a reference on success, balanced by the release after process; `called`
    // stays false on this early return.
    if (component == nullptr || component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)) != Steinberg::kResultOk || processor == nullptr)
        return outcome;

    // The vectors are taken by value and outlive the call, so the channel pointers given to the
    // buses stay valid during process.
    Steinberg::Vst::AudioBusBuffers in, out;
    in.numChannels = (Steinberg::int32) inputs.size();
    in.channelBuffers32 = inputs.data();
    out.numChannels = (Steinberg::int32) outputs.size();
    out.channelBuffers32 = outputs.data();

    Steinberg::Vst::ProcessData data;
    data.processMode = Steinberg::Vst::kRealtime;
    data.symbolicSampleSize = Steinberg::Vst::kSample32;
    data.numSamples = numSamples;
    // An empty vector means no bus at all, rather than a bus with zero channels.
    data.numInputs = inputs.empty() ? 0 : 1;
    data.numOutputs = outputs.empty() ? 0 : 1;
    data.inputs = inputs.empty() ? nullptr : &in;
    data.outputs = outputs.empty() ? nullptr : &out;

    outcome.called = true;
    outcome.result = (int) processor->process (data);
    // Any other non-OK result is left in `result` with invalidArgument false.
    outcome.invalidArgument = outcome.result == (int) Steinberg::kInvalidArgument;
    processor->release();
    return outcome;
}

juce::MemoryBlock withComponentChunk (const juce::MemoryBlock& hostState, const juce::MemoryBlock& chunk)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    // State that is not XML is handed back unchanged; XML without an IComponent child is
    // re-encoded without a change.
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

juce::String savedFields (juce::AudioPluginInstance& plugin)
{
    const auto f = storedFieldsIn (componentStateOf (plugin));
    // Example: "object 3, osc on 1, layer 2, coordinate 0".
    return "object " + juce::String (f.objectNumber) + ", osc on " + juce::String (f.oscOn) + ", layer " + juce::String (f.layer) + ", coordinate " + juce::String (f.coordinate);
}

juce::File moduleBinaryOf (const juce::File& bundle)
{
#if JUCE_MAC
    // Example: "Foo.vst3" gives Contents/MacOS/Foo here and Contents/x86_64-linux/Foo.so
    // elsewhere.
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

    // `description` points into `descriptions`, which owns the entries, so it stays valid as long
    // as this host.
    format.findAllTypesForFile (descriptions, bundle.getFullPathName());
    if (descriptions.isEmpty())
    {
        // On either error `description` stays null, so isLoaded is false and createInstance
        // returns null.
        error = "JUCE's VST3 hosting found no plug-in in " + bundle.getFullPathName();
        return;
    }
    description = descriptions.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> BundleHost::createInstance (double sampleRate, int blockSize)
{
    // Returns without touching `error`, which keeps the constructor's message.
    if (description == nullptr)
        return nullptr;

    juce::String why;
    auto instance = format.createInstanceFromDescription (*description, sampleRate, blockSize, why);
    // On failure JUCE's reason replaces any earlier error.
    if (instance == nullptr)
        error = why;
    return instance;
}
