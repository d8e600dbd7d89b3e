#pragma once

// The real bundle as a DAW loads it, through JUCE's VST3 hosting; shared by the test host and
// the benchmarks.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

// Loads the bundle through JUCE's VST3 hosting, as a DAW would.
class BundleHost
{
public:
    explicit BundleHost (const juce::File& bundle);

    bool isLoaded() const noexcept { return description != nullptr; }
    const juce::String& getError() const noexcept { return error; }
    const juce::PluginDescription& getDescription() const { return *description; }

    std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate = 48000.0, int blockSize = 512);

private:
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    const juce::PluginDescription* description = nullptr;
    juce::String error;
};

// The plug-in's own state chunk, as the host keeps it for the component (JUCE's hosting wraps
// it in XML and base64); empty when there is none.
juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& plugin);

// The fields of the plug-in's state chunk: the 4-byte version, the engine address up to its
// zero byte, then object number, osc on, layer number and coordinate mode (0 when missing).
struct StoredFields
{
    juce::String address;
    int objectNumber = 0, oscOn = 0, layer = 0, coordinate = 0;
};

StoredFields storedFieldsIn (const juce::MemoryBlock& chunk);

// The engine address stored in the plug-in's state chunk.
juce::String engineAddressOf (juce::AudioPluginInstance& plugin);

// The host's own state of an instance, with the component's chunk (what the plug-in wrote, plus
// JUCE's trailer) replaced.
juce::MemoryBlock withComponentChunk (const juce::MemoryBlock& hostState, const juce::MemoryBlock& chunk);

// A chunk as the plug-in writes it, without JUCE's trailer.
juce::MemoryBlock pluginChunk (const juce::String& address, int objectNumber, int oscOn, int layer, int coordinate);

// The stored fields of the chunk the instance saves now, read back (the address apart, which a
// load applies only while the link has its default).
juce::String savedFields (juce::AudioPluginInstance& plugin);

// The component's own calls, as a bare VST3 host makes them, on the calling thread. JUCE's
// hosting wraps its save and load in more: the message manager's lock, the host's cached
// parameter values written back into the plug-in's edit controller and, after a load, every
// hosted parameter telling its listeners.
std::optional<juce::MemoryBlock> getComponentState (juce::AudioPluginInstance& plugin);
bool setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& chunk);
bool setComponentActive (juce::AudioPluginInstance& plugin, bool active);
bool terminateComponent (juce::AudioPluginInstance& plugin);

// One block handed to the component's IAudioProcessor::process as a bare VST3 host hands it, on
// the calling thread, with `numSamples` as given (a careless host's too): one input and one
// output bus of 32-bit channels, or no buses at all when `inputs` and `outputs` are empty.
struct ComponentBlock
{
    bool called = false;          // the component has an audio processor
    bool invalidArgument = false; // it answered kInvalidArgument
    int result = 0;
};

ComponentBlock processComponentBlock (juce::AudioPluginInstance& plugin, int numSamples, std::vector<float*> inputs, std::vector<float*> outputs);

// The binary inside the bundle, for this platform.
juce::File moduleBinaryOf (const juce::File& bundle);
