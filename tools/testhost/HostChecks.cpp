/*
 * Checks a built plug-in bundle from a host's side, printing a PASS or FAIL line per expectation
 * through CheckReport, which counts both. runBundleChecks sets the order: the raw factory probe,
 * then JUCE's VST3 hosting through BundleHost and the description. Next come buses, parameters and
 * audio on one shared instance. The state, two-instance and editor checks then each create
 * instances of their own. The helpers after the anonymous namespace run a block on its own thread,
 * make noise, compare samples bit for bit and pump the message loop; other runs reuse them.
 */
#include "HostChecks.h"

#include "FactoryProbe.h"

#include <iostream>
#include <thread>

namespace
{
// Expected class ids, compared byte for byte with what the factory reports. The two ids differ
// only in bytes 4 to 7.
constexpr std::array<uint8_t, 16> kProcessorClassId { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 'P', 'e', 'l', 'm', 's', 'V', 's', 't' };
constexpr std::array<uint8_t, 16> kControllerClassId { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 'P', 'e', 'l', 'm', 's', 'V', 's', 't' };
constexpr int32_t kFactoryUnicodeFlag = 1 << 4;
// The cardinality the processor class must report, the largest int32_t value.
constexpr int32_t kManyInstances = 0x7FFFFFFF;

// Linear search on the whole 16-byte id that returns the first match or null.
const FactoryClassInfo* findClass (const FactoryProbeResult& probe, const std::array<uint8_t, 16>& cid)
{
    for (const auto& entry : probe.classes)
        if (entry.cid == cid)
            return &entry;
    return nullptr;
}

// Goes through the module binary itself, not JUCE, so the table is seen as the factory gives it.
// Every other factory check needs the probe to have loaded.
void checkFactory (const juce::File& bundle, CheckReport& report)
{
    const auto binary = moduleBinaryOf (bundle);
    const auto probe = probeFactory (binary.getFullPathName().toStdString());

    if (! report.expect (probe.loaded, "factory: the module loads and gives its factory", probe.error))
        return;

    report.expectEqual (juce::String (probe.vendor), juce::String ("Pellmark"), "factory: vendor");
    report.expectEqual (juce::String (probe.url), juce::String ("...."), "factory: URL");
    report.expectEqual (juce::String (probe.email), juce::String ("...."), "factory: e-mail");
    report.expect ((probe.flags & kFactoryUnicodeFlag) != 0, "factory: declares Unicode strings");
    // An exact count: an extra class fails this even when both expected ids are present.
    report.expectEqual ((int) probe.classes.size(), 2, "factory: one processor class and one controller class");

    const auto* processor = findClass (probe, kProcessorClassId);
    const auto* controller = findClass (probe, kControllerClassId);
    // The ids actually found go into the failure detail, so a wrong id can be compared with the
    // expected one.
    juce::StringArray seen;
    for (const auto& entry : probe.classes)
        seen.add (hexBytes (entry.cid));

    report.expect (processor != nullptr, "factory: processor class id " + hexBytes (kProcessorClassId), "classes: " + seen.joinIntoString ("; "));
    report.expect (controller != nullptr, "factory: controller class id " + hexBytes (kControllerClassId), "classes: " + seen.joinIntoString ("; "));

    // Field checks run only for a class that was found; a missing one has already failed above.
    if (processor != nullptr)
    {
        report.expectEqual (juce::String (processor->category), juce::String ("Audio Module Class"), "processor class: category");
        report.expectEqual (juce::String (processor->name), juce::String ("Quorvane-V2.01"), "processor class: name");
        report.expectEqual (juce::String (processor->vendor), juce::String ("Pellmark"), "processor class: vendor");
        report.expectEqual (juce::String (processor->subCategories), juce::String ("Fx|Spatial"), "processor class: subcategories");
        report.expectEqual (juce::String (processor->version), juce::String ("1.0.20230510"), "processor class: version");
        report.expectEqual (juce::String (processor->sdkVersion), juce::String ("VST 3.7.2"), "processor class: SDK version");
        report.expectEqual (processor->cardinality, kManyInstances, "processor class: many instances allowed");
    }

    if (controller != nullptr)
    {
        report.expectEqual (juce::String (controller->category), juce::String ("Component Controller Class"), "controller class: category");
        report.expectEqual (juce::String (controller->name), juce::String ("Quorvane-V2.01"), "controller class: name");
        report.expectEqual (juce::String (controller->sdkVersion), juce::String ("VST 3.7.2"), "controller class: SDK version");
    }
}

void checkDescription (const juce::PluginDescription& d, CheckReport& report)
{
    report.expectEqual (d.name, juce::String ("Quorvane-V2.01"), "description: name");
    report.expectEqual (d.manufacturerName, juce::String ("Pellmark"), "description: vendor");
    report.expectEqual (d.category, juce::String ("Fx|Spatial"), "description: category");
    report.expectEqual (d.version, juce::String ("1.0.20230510"), "description: version");
    report.expect (! d.isInstrument, "description: an effect, not an instrument");
    report.expectEqual (d.numInputChannels, 2, "description: two input channels");
    report.expectEqual (d.numOutputChannels, 2, "description: two output channels");
}

void checkBuses (juce::AudioPluginInstance& plugin, CheckReport& report)
{
    report.expectEqual (plugin.getBusCount (true), 1, "buses: one audio input");
    report.expectEqual (plugin.getBusCount (false), 1, "buses: one audio output");

    if (auto* in = plugin.getBus (true, 0))
    {
        report.expectEqual (in->getName(), juce::String ("Input"), "buses: input name");
        report.expect (in->getCurrentLayout() == juce::AudioChannelSet::stereo(), "buses: input is stereo");
    }
    if (auto* out = plugin.getBus (false, 0))
    {
        report.expectEqual (out->getName(), juce::String ("Output"), "buses: output name");
        report.expect (out->getCurrentLayout() == juce::AudioChannelSet::stereo(), "buses: output is stereo");
    }

    report.expect (plugin.acceptsMidi(), "buses: a MIDI event input");
    report.expect (! plugin.producesMidi(), "buses: no MIDI output");

    // Two layout queries through checkBusesLayoutSupported: stereo in and out must be accepted,
    // mono in with stereo out refused.
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());
    report.expect (plugin.checkBusesLayoutSupported (stereo), "layouts: stereo in, stereo out accepted");

    juce::AudioProcessor::BusesLayout monoToStereo;
    monoToStereo.inputBuses.add (juce::AudioChannelSet::mono());
    monoToStereo.outputBuses.add (juce::AudioChannelSet::stereo());
    report.expect (! plugin.checkBusesLayoutSupported (monoToStereo), "layouts: mono in, stereo out refused");
}

// Each block size gets its own prepareToPlay and releaseResources around eight blocks of fresh
// noise. exact stays false once any block differs, so a single changed sample fails that size.
void checkAudioAndMidi (juce::AudioPluginInstance& plugin, CheckReport& report)
{
    juce::Random random (1234);

    for (const int blockSize : { 32, 128, 512 })
    {
        plugin.prepareToPlay (48000.0, blockSize);
        bool exact = true;
        for (int block = 0; block < 8; ++block)
        {
            auto buffer = noise (2, blockSize, random);
            const auto original = buffer;
            juce::MidiBuffer midi;
            processOnAudioThread (plugin, buffer, midi);
            exact = exact && sameSamples (buffer, original);
        }
        report.expect (exact, "audio: passes through bit-exact in blocks of " + juce::String (blockSize));
        plugin.releaseResources();
    }

    plugin.prepareToPlay (48000.0, 256);
    auto buffer = noise (2, 256, random);
    const auto original = buffer;
    juce::MidiBuffer midi;
    // A note-on on channel 10 at sample 17 and controller 7 set to 99 on channel 1 at sample 40.
    // The block must still come back unchanged.
    midi.addEvent (juce::MidiMessage::noteOn (10, 60, (juce::uint8) 100), 17);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 99), 40);
    processOnAudioThread (plugin, buffer, midi);
    report.expect (sameSamples (buffer, original), "MIDI in: a block with a note-on and a controller change leaves the audio untouched");
    plugin.releaseResources();
}

void checkParameters (juce::AudioPluginInstance& plugin, CheckReport& report)
{
    // Expected display texts at normalised 0, at 1 and at the parameter's own default value.
    struct Row
    {
        const char* name;
        const char* atStart; // text at normalised 0
        const char* atEnd;   // text at normalised 1
        const char* atDefault;
    };
    // The 24 of the plug-in, in their order; the host's own bypass comes after them.
    const Row rows[] = {
        { "x", "0.000", "1.000", "0.500" },
        { "y", "0.000", "1.000", "0.500" },
        { "z", "0.000", "1.000", "0.500" },
        { "object number", "1", "128", "1" },
        { "layer num", "1", "12", "1" },
        { "layer level", "-84.00", "12.00", "0.00" },
        { "layer on", "0", "1", "1" },
        { "width", "0.000", "2.000", "1.000" },
        { "render mode", "min delay", "no delay", "min delay" },
        { "reverb level", "-84.00", "12.00", "-84.00" },
        { "reverb on", "0", "1", "1" },
        { "curve pos", "0.000", "1.000", "0.000" },
        { "osc on", "0", "1", "1" },
        { "space", "none", "space 4", "none" },
        { "pair on", "0", "1", "0" },
        { "spread", "0.000", "2.000", "1.000" },
        { "coordinate", "cartesian", "spherical", "cartesian" },
        { "master level", "-84.00", "12.00", "-84.00" },
        { "master on", "0", "1", "0" },
        { "snapshot rewrite", "0", "1", "0" },
        { "snapshot number", "1.0", "1024.0", "1.0" },
        { "x2", "0.000", "1.000", "0.500" },
        { "y2", "0.000", "1.000", "0.500" },
        { "z2", "0.000", "1.000", "0.500" },
    };

    const auto& params = plugin.getParameters();
    // The loop below checks only the first min(24, size) rows, so a shorter list is never indexed
    // past its end.
    report.expectEqual (params.size(), 25, "parameters: the 24 of the plug-in and the host's bypass");

    for (int i = 0; i < juce::jmin (24, params.size()); ++i)
    {
        auto* p = params[i];
        const auto& row = rows[i];
        const juce::String what = "parameter " + juce::String (i).paddedLeft ('0', 2) + " \"" + row.name + "\": ";
        // All five properties must hold for the row to pass. On failure, the detail shows the name
        // and the three texts the plug-in gave.
        const bool ok = p->getName (64) == row.name && p->isAutomatable() && p->getText (0.0f, 64) == row.atStart && p->getText (1.0f, 64) == row.atEnd && p->getText (p->getDefaultValue(), 64) == row.atDefault;
        report.expect (ok, what + "name, automatable, range " + row.atStart + " to " + row.atEnd + ", default " + row.atDefault, ok ? juce::String() : "got \"" + p->getName (64) + "\" " + p->getText (0.0f, 64) + " to " + p->getText (1.0f, 64) + ", default " + p->getText (p->getDefaultValue(), 64));
    }

    // A pointer comparison: the last entry must be the very object getBypassParameter returns. It
    // is skipped when the count is off, since index 24 may not exist.
    if (params.size() == 25)
        report.expect (params[24] == plugin.getBypassParameter(), "parameters: the last one is the host's bypass");
}

// Two fresh instances: the state saved by the first is loaded into the second and saved again, and
// must come back byte-identical. The detail gives both sizes.
void checkState (BundleHost& host, CheckReport& report)
{
    auto first = host.createInstance();
    auto second = host.createInstance();
    if (! report.expect (first != nullptr && second != nullptr, "state: two instances for a round trip"))
        return;

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    second->setStateInformation (saved.getData(), (int) saved.getSize());

    juce::MemoryBlock restored;
    second->getStateInformation (restored);
    report.expect (saved == restored, "state: saved by one instance, restored into another, saved again: the same bytes", juce::String ((int) saved.getSize()) + " bytes against " + juce::String ((int) restored.getSize()));
}

void checkTwoInstances (BundleHost& host, CheckReport& report)
{
    // Both instances are prepared before either processes, so they are active together. Each must
    // return its own noise unchanged.
    auto a = host.createInstance();
    auto b = host.createInstance();
    if (! report.expect (a != nullptr && b != nullptr, "instances: two in one process"))
        return;

    juce::Random random (99);
    a->prepareToPlay (48000.0, 64);
    b->prepareToPlay (48000.0, 64);
    auto bufA = noise (2, 64, random);
    auto bufB = noise (2, 64, random);
    const auto origA = bufA, origB = bufB;
    juce::MidiBuffer midi;
    a->processBlock (bufA, midi);
    b->processBlock (bufB, midi);
    report.expect (sameSamples (bufA, origA) && sameSamples (bufB, origB), "instances: both pass their own audio through");
    a->releaseResources();
    b->releaseResources();
}

void checkEditor (BundleHost& host, CheckReport& report)
{
    // A failed createInstance is not reported here; the earlier instance checks already report
    // one.
    auto plugin = host.createInstance();
    if (plugin == nullptr)
        return;

    report.expect (plugin->hasEditor(), "editor: the plug-in has one");

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    if (report.expect (editor != nullptr, "editor: created"))
    {
        report.expectEqual (editor->getWidth(), 650, "editor: width");
        report.expectEqual (editor->getHeight(), 420, "editor: height");
    }
    // Once the editor is deleted, the processor must no longer hand it out as its active editor.
    editor.reset();
    report.expect (plugin->getActiveEditor() == nullptr, "editor: destroyed with its host window");
}
} // namespace

// Runs one block on a new thread and joins it, so the plug-in is called off the caller's thread
// while the caller still waits for the result.
void processOnAudioThread (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    std::thread audio ([&] { plugin.processBlock (buffer, midi); });
    audio.join();
}

// Uniform noise in [-1, 1) for every sample, drawn from the caller's Random, so a fixed seed gives
// the same buffers on each run.
juce::AudioBuffer<float> noise (int numChannels, int numSamples, juce::Random& random)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

// Compares bits with memcmp, so 0.0 against -0.0 counts as a difference. Buffers of different
// shape are always different.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// A do-while, so the message loop is dispatched at least once even for a zero duration, about 1 ms
// per pass.
void pumpFor (std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    do
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    while (std::chrono::steady_clock::now() < end);
}

// Returns true at once, without dispatching, when the condition already holds. At the deadline it
// tests once more, so a change made by the last dispatch still counts.
bool pumpUntil (const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! cond())
    {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

// Counts the result and prints one line, then returns ok so a caller can stop the checks that
// depend on it.
bool CheckReport::expect (bool ok, const juce::String& what, const juce::String& detail)
{
    (ok ? numPassed : numFailed)++;
    std::cout << (ok ? "PASS  " : "FAIL  ") << what;
    if (detail.isNotEmpty())
        std::cout << "  (" << detail << ")";
    std::cout << std::endl;
    return ok;
}

int runBundleChecks (const juce::File& bundle, CheckReport& report)
{
    // The factory probe runs before JUCE's hosting, so its lines print even when BundleHost cannot
    // load. Without a loaded host, the failures so far are returned and every later check is
    // skipped.
    checkFactory (bundle, report);

    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "host: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return report.failures();

    checkDescription (host.getDescription(), report);

    if (auto plugin = host.createInstance())
    {
        checkBuses (*plugin, report);
        checkParameters (*plugin, report);
        checkAudioAndMidi (*plugin, report);
    }
    else
    {
        report.expect (false, "host: an instance is created", host.getError());
    }

    checkState (host, report);
    checkTwoInstances (host, report);
    checkEditor (host, report);

    return report.failures();
}
