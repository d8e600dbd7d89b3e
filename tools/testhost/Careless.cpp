#include "Careless.h"

#include "HostChecks.h"

#include "ChildProcess.h"
#include "HostMeasures.h"
#include "OscCodec.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto kReadyLine = "careless: ready";
constexpr auto kResultLine = "careless: result ";

// A case that gives no result this long after it started is taken for a hang: the child is
// killed, with the peak of its memory reported. A block's case waits for the engine link's quiet
// start (2.3 s) besides.
constexpr auto kStateHangLimit = std::chrono::seconds (5);
constexpr auto kBlockHangLimit = std::chrono::seconds (15);

// What a state load may take, in time and in memory above what the child had used before it;
// the plug-in's own fields load in milliseconds and a few megabytes.
constexpr double kLoadLimitMs = 1000.0;
constexpr long kLoadMemoryLimitKb = 64 * 1024;

constexpr int kPreparedBlock = 256;
constexpr int kFirstNote = 20;
constexpr int kLastNote = 72;

//==============================================================================
// JUCE's trailer around its private data, as its VST3 wrapper writes it: eight zero bytes, the
// data, its size (8 bytes, little-endian) and the text "JUCEPrivateData".
juce::MemoryBlock trailerAround (const juce::MemoryBlock& privateData)
{
    juce::MemoryOutputStream out;
    out.writeInt64 (0);
    out << privateData;
    out.writeInt64 ((juce::int64) privateData.getSize());
    out << "JUCEPrivateData";
    return out.getMemoryBlock();
}

// The private data at the end of a chunk, when the chunk ends in a trailer that holds it.
juce::MemoryBlock privateDataOf (const juce::MemoryBlock& chunk)
{
    constexpr size_t tail = 8 + 15;
    if (chunk.getSize() < tail + 8)
        return {};
    juce::MemoryInputStream in (chunk, false);
    in.setPosition ((juce::int64) (chunk.getSize() - tail));
    const auto size = (uint64_t) in.readInt64();
    if (size > chunk.getSize() - tail - 8)
        return {};
    return juce::MemoryBlock (static_cast<const char*> (chunk.getData()) + chunk.getSize() - tail - size, (size_t) size);
}

// The private data that every build of the plug-in has saved: JUCE's VST3 wrapper, for a
// plug-in without a bypass parameter of its own, writes a tree named "JUCEPrivateData" with one
// property, "Bypass", a bool, and no children. Written out here byte by byte, apart from JUCE.
juce::MemoryBlock savedTree (bool bypassed)
{
    const char name[] = "JUCEPrivateData";
    const char property[] = "Bypass";
    const unsigned char properties[] = { 0x01, 0x01 };                                // one
    const unsigned char value[] = { 0x01, 0x01, (unsigned char) (bypassed ? 2 : 3) }; // one byte: true or false
    const unsigned char children[] = { 0x00 };                                        // none

    juce::MemoryBlock tree;
    tree.append (name, sizeof (name));
    tree.append (properties, sizeof (properties));
    tree.append (property, sizeof (property));
    tree.append (value, sizeof (value));
    tree.append (children, sizeof (children));
    return tree;
}

// The bypass that the instance's saved state holds, when its private data is one of the two
// trees every build writes; nothing otherwise.
std::optional<bool> savedBypass (juce::AudioPluginInstance& plugin)
{
    const auto tree = privateDataOf (componentStateOf (plugin));
    for (const bool bypassed : { false, true })
        if (tree == savedTree (bypassed))
            return bypassed;
    return std::nullopt;
}

// Sets the bypass as a host does, through its parameter, and waits until the instance saves it.
bool setBypass (juce::AudioPluginInstance& plugin, bool bypassed)
{
    auto* parameter = plugin.getBypassParameter();
    if (parameter == nullptr)
        return false;
    parameter->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
    const auto until = Clock::now() + std::chrono::seconds (2);
    while (savedBypass (plugin) != bypassed && Clock::now() < until)
        pumpFor (std::chrono::milliseconds (10));
    return savedBypass (plugin) == bypassed;
}

//==============================================================================
// Corrupt trees, laid out as the issue found them: each count is one JUCE's reader trusts.
juce::MemoryBlock nestedChildren (int depth)
{
    juce::MemoryOutputStream out;
    out.writeString ("JUCEPrivateData");
    out.writeCompressedInt (0);
    for (int i = 0; i < depth; ++i)
    {
        out.writeCompressedInt (1); // one child, named "a", without properties
        out.writeString ("a");
        out.writeCompressedInt (0);
    }
    out.writeCompressedInt (0);
    return out.getMemoryBlock();
}

// The start of a tree whose one property, "Bypass", holds an array.
juce::MemoryOutputStream& startArrayProperty (juce::MemoryOutputStream& out)
{
    out.writeString ("JUCEPrivateData");
    out.writeCompressedInt (1);
    out.writeString ("Bypass");
    out.writeCompressedInt (1); // the value's size, which JUCE reads only as "not empty"
    out.writeByte (7);          // an array
    return out;
}

juce::MemoryBlock nestedArrays (int depth)
{
    juce::MemoryOutputStream out;
    startArrayProperty (out);
    for (int i = 1; i < depth; ++i)
    {
        out.writeCompressedInt (1); // of one item: another array
        out.writeCompressedInt (1);
        out.writeByte (7);
    }
    out.writeCompressedInt (0);
    out.writeCompressedInt (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock arrayOf (int items)
{
    juce::MemoryOutputStream out;
    startArrayProperty (out).writeCompressedInt (items);
    return out.getMemoryBlock();
}

juce::MemoryBlock propertyCount (int count)
{
    juce::MemoryOutputStream out;
    out.writeString ("JUCEPrivateData");
    out.writeCompressedInt (count);
    return out.getMemoryBlock();
}

// A sound tree that JUCE reads, but not one the wrapper writes: the saved one with a child.
juce::MemoryBlock savedTreeWithAChild()
{
    auto tree = savedTree (false);
    tree.removeSection (tree.getSize() - 1, 1);
    juce::MemoryOutputStream out;
    out << tree;
    out.writeCompressedInt (1);
    out.writeString ("a");
    out.writeCompressedInt (0);
    out.writeCompressedInt (0);
    return out.getMemoryBlock();
}

// What this build writes: the private data of a fresh instance's saved state.
juce::MemoryBlock ownTree (BundleHost& host, bool bypassed)
{
    auto plugin = host.createInstance();
    if (plugin == nullptr || ! setBypass (*plugin, bypassed))
        return {};
    return privateDataOf (componentStateOf (*plugin));
}

//==============================================================================
struct StateCase
{
    const char* name;
    const char* what;
    std::function<juce::MemoryBlock (BundleHost&)> privateData;
    bool bypassBefore;
    std::optional<bool> bypassAfter; // nothing: left as it was
};

const std::vector<StateCase>& stateCases()
{
    static const std::vector<StateCase> cases {
        { "own-save-on", "a state this build saved with the bypass on", [] (BundleHost& h) { return ownTree (h, true); }, false, true },
        { "own-save-off", "a state this build saved with the bypass off", [] (BundleHost& h) { return ownTree (h, false); }, true, false },
        { "earlier-on", "the bytes earlier builds saved with the bypass on", [] (BundleHost&) { return savedTree (true); }, false, true },
        { "earlier-off", "the bytes earlier builds saved with the bypass off", [] (BundleHost&) { return savedTree (false); }, true, false },
        { "nested-children", "a tree of 100,000 nested children", [] (BundleHost&) { return nestedChildren (100000); }, true, std::nullopt },
        { "nested-arrays", "arrays nested 300,000 deep", [] (BundleHost&) { return nestedArrays (300000); }, true, std::nullopt },
        { "property-count", "a property count of 2^31-1", [] (BundleHost&) { return propertyCount (0x7fffffff); }, true, std::nullopt },
        { "array-100m", "an array of 100 million items", [] (BundleHost&) { return arrayOf (100000000); }, true, std::nullopt },
        { "array-2g", "an array of 2^31-1 items", [] (BundleHost&) { return arrayOf (0x7fffffff); }, true, std::nullopt },
        { "tree-with-child", "a sound tree with a child, which the wrapper never writes", [] (BundleHost&) { return savedTreeWithAChild(); }, true, std::nullopt },
    };
    return cases;
}

constexpr int kBlockSizes[] = { 1, 257, 4096, 65536 };

juce::String blockCaseName (int samples) { return "block-" + juce::String (samples); }

constexpr auto kNegativeBlockCase = "negative-block";

//==============================================================================
long peakResidentKb()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const char* onOff (bool on) { return on ? "on" : "off"; }

// The child's one result line: the time and the memory the step took, and whether it passed.
int printResult (double ms, long memoryKb, bool ok, const juce::String& detail)
{
    std::cout << kResultLine << "ms=" << ms << " kb=" << memoryKb << " ok=" << (ok ? 1 : 0) << " " << detail << std::endl;
    return ok ? 0 : 1;
}

int runStateCase (BundleHost& host, const StateCase& c)
{
    auto plugin = host.createInstance();
    if (plugin == nullptr)
        return printResult (0, 0, false, "no instance: " + host.getError());
    if (! setBypass (*plugin, c.bypassBefore))
        return printResult (0, 0, false, "the bypass could not be set " + juce::String (onOff (c.bypassBefore)) + " first");

    const auto privateData = c.privateData (host);
    if (privateData.isEmpty())
        return printResult (0, 0, false, "no private data for the case");

    auto chunk = pluginChunk ("127.0.0.1", 3, 1, 5, 1);
    const auto trailer = trailerAround (privateData);
    chunk.append (trailer.getData(), trailer.getSize());
    juce::MemoryBlock hostState;
    plugin->getStateInformation (hostState);
    const auto state = withComponentChunk (hostState, chunk);

    std::cout << kReadyLine << std::endl;
    const auto memoryBefore = peakResidentKb();
    const auto start = Clock::now();
    plugin->setStateInformation (state.getData(), (int) state.getSize());
    const auto ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    const auto memory = peakResidentKb() - memoryBefore;

    const auto fields = savedFields (*plugin);
    const auto saved = savedBypass (*plugin);
    const bool hostSees = plugin->getBypassParameter()->getValue() >= 0.5f;
    const bool expected = c.bypassAfter.value_or (c.bypassBefore);
    const bool ok = fields == "object 3, osc on 1, layer 5, coordinate 1" && saved == expected && hostSees == expected;
    return printResult (ms, memory, ok, fields + ", bypass " + (saved.has_value() ? juce::String (onOff (*saved)) : juce::String ("unreadable")) + " (the host sees it " + onOff (hostSees) + ")");
}

// The engine's port, on loopback, as the plug-in's default target.
struct EnginePort
{
    EnginePort()
        : fd (qtools::bindLoopbackUdp (5341))
    {
    }
    ~EnginePort()
    {
        if (fd >= 0)
            ::close (fd);
    }
    int get() const noexcept { return fd; }

    const int fd;
};

// The value of the first snapshot number that reaches the engine's port.
std::optional<float> firstSnapshotSent (int socket, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    uint8_t datagram[2048];
    while (socket >= 0 && Clock::now() < until)
    {
        pumpFor (std::chrono::milliseconds (20));
        for (ssize_t n; (n = ::recv (socket, datagram, sizeof (datagram), MSG_DONTWAIT)) > 0;)
        {
            const auto decoded = standin::decodeOsc (datagram, (size_t) n);
            if (decoded.message && decoded.message->address == "/qv/plugin/snapshot/num" && decoded.message->args.size() == 1 && decoded.message->args[0].tag == 'f')
                return decoded.message->args[0].f32;
        }
    }
    return std::nullopt;
}

// A block of `samples` samples of noise with note-ons on its first and its last sample, through
// JUCE's hosting on an audio thread: what it took, whether the audio came back bit for bit and
// the snapshot the engine then received.
struct PlayedBlock
{
    double ms = 0;
    long memoryKb = 0;
    bool exact = false;
    std::optional<float> snapshot;

    bool ok() const { return exact && snapshot == (float) kLastNote; }

    juce::String detail() const
    {
        return juce::String (exact ? "the audio came back bit for bit" : "the audio came back changed") + ", the engine got snapshot " + (snapshot.has_value() ? juce::String (*snapshot) : juce::String ("none"));
    }
};

PlayedBlock playBlock (juce::AudioPluginInstance& plugin, int samples, const EnginePort& engine)
{
    juce::Random random (samples);
    auto buffer = noise (2, samples, random);
    const auto original = buffer;
    // The note-on on the last sample, in the last slice of the prepared size, must be the one
    // that selects the snapshot.
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, kFirstNote, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, kLastNote, (juce::uint8) 100), samples - 1);

    PlayedBlock played;
    const auto memoryBefore = peakResidentKb();
    const auto start = Clock::now();
    processOnAudioThread (plugin, buffer, midi);
    played.ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    played.memoryKb = peakResidentKb() - memoryBefore;
    played.exact = sameSamples (buffer, original);

    // JUCE's hosting does not hear of a change the plug-in makes on the audio thread; the engine
    // does, once the link's quiet start has passed.
    played.snapshot = firstSnapshotSent (engine.get(), std::chrono::seconds (10));
    return played;
}

// An instance activated for blocks of the prepared size, once the engine's port is bound; none,
// with the reason, otherwise.
std::unique_ptr<juce::AudioPluginInstance> preparedInstance (BundleHost& host, const EnginePort& engine, juce::String& error)
{
    if (engine.get() < 0)
    {
        error = "the engine's port could not be bound";
        return nullptr;
    }
    auto plugin = host.createInstance (48000.0, kPreparedBlock);
    if (plugin == nullptr)
    {
        error = "no instance: " + host.getError();
        return nullptr;
    }
    plugin->prepareToPlay (48000.0, kPreparedBlock);
    return plugin;
}

int runBlockCase (BundleHost& host, int samples)
{
    const EnginePort engine;
    juce::String error;
    const auto plugin = preparedInstance (host, engine, error);
    if (plugin == nullptr)
        return printResult (0, 0, false, error);

    std::cout << kReadyLine << std::endl;
    const auto played = playBlock (*plugin, samples, engine);
    plugin->releaseResources();
    return printResult (played.ms, played.memoryKb, played.ok(), played.detail());
}

juce::String resultText (const ComponentBlock& b)
{
    if (! b.called)
        return "no audio processor to call";
    return b.invalidArgument ? juce::String ("kInvalidArgument") : "result " + juce::String (b.result);
}

// A block of -1 samples, as a careless host sends it, without buffers and with the host's
// buffers: each must be refused and leave the buffers as they were, and the next block must pass.
int runNegativeBlockCase (BundleHost& host)
{
    const EnginePort engine;
    juce::String error;
    const auto plugin = preparedInstance (host, engine, error);
    if (plugin == nullptr)
        return printResult (0, 0, false, error);

    juce::Random random (7);
    auto in = noise (2, kPreparedBlock, random);
    auto out = noise (2, kPreparedBlock, random);
    const auto inBefore = in;
    const auto outBefore = out;

    std::cout << kReadyLine << std::endl;
    ComponentBlock bare, withBuffers;
    std::thread audio ([&] {
        bare = processComponentBlock (*plugin, -1, {}, {});
        withBuffers = processComponentBlock (*plugin, -1, { in.getWritePointer (0), in.getWritePointer (1) }, { out.getWritePointer (0), out.getWritePointer (1) });
    });
    audio.join();
    const bool untouched = sameSamples (in, inBefore) && sameSamples (out, outBefore);

    const auto next = playBlock (*plugin, kPreparedBlock, engine);
    plugin->releaseResources();

    const bool ok = bare.invalidArgument && withBuffers.invalidArgument && untouched && next.ok();
    return printResult (next.ms, next.memoryKb, ok, "without buffers: " + resultText (bare) + "; with buffers: " + resultText (withBuffers) + (untouched ? ", the buffers untouched" : ", the buffers changed") + "; the next block: " + next.detail());
}

//==============================================================================
struct Outcome
{
    bool reported = false;
    double ms = 0;
    long memoryKb = 0;
    bool ok = false;
    juce::String detail; // the child's, or how it ended without a result
};

// The peak resident memory of a running process, from /proc.
juce::String peakMemoryOf (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmHWM:", 0) == 0)
        {
            std::istringstream words (line.substr (6));
            long kb = 0;
            words >> kb;
            return juce::String ((double) kb / 1024.0, 1) + " MB";
        }
    return "unknown";
}

Outcome runChild (const juce::File& bundle, const juce::String& name, std::chrono::seconds hangLimit)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    qtools::ChildProcess child ({ self, "careless-case", bundle.getFullPathName().toStdString(), name.toStdString() });

    Outcome outcome;
    const auto ended = [&] (const juce::String& when) {
        const auto code = child.wait();
        const auto signal = child.endingSignal();
        return when + ": " + (signal != 0 ? "killed by signal " + juce::String (signal) + " (" + juce::String (::strsignal (signal)) + ")" : "ended with exit code " + juce::String (code));
    };

    const auto isResult = [] (const std::string& l) { return l.rfind (kResultLine, 0) == 0; };

    // A child that cannot set its case up reports that at once, without the ready line.
    auto line = child.waitForLine ([&] (const std::string& l) { return l == kReadyLine || isResult (l); }, std::chrono::seconds (60));
    if (! line.has_value())
    {
        outcome.detail = ended ("before the case began");
        return outcome;
    }

    if (! isResult (*line))
    {
        const auto start = Clock::now();
        line = child.waitForLine (isResult, hangLimit);
        const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
        if (! line.has_value())
        {
            if (Clock::now() - start >= hangLimit)
                outcome.detail = "no result within " + juce::String (seconds, 1) + " s, killed at a peak of " + peakMemoryOf (child.processId());
            else
                outcome.detail = ended ("after " + juce::String (juce::roundToInt (seconds * 1000.0)) + " ms");
            return outcome;
        }
    }

    std::istringstream words (line->substr (std::strlen (kResultLine)));
    std::string ms, kb, ok;
    words >> ms >> kb >> ok;
    std::string rest;
    std::getline (words, rest);
    outcome.reported = true;
    outcome.ms = std::stod (ms.substr (3));
    outcome.memoryKb = std::stol (kb.substr (3));
    outcome.ok = ok == "ok=1";
    outcome.detail = juce::String (rest).trim();
    return outcome;
}

juce::String figures (const Outcome& o, bool withMemory)
{
    auto text = juce::String (o.ms, 1) + " ms";
    if (withMemory)
        text << ", peak memory +" << juce::String ((double) o.memoryKb / 1024.0, 1) << " MB";
    return text + "; " + o.detail;
}
} // namespace

int runCareless (const juce::File& bundle)
{
    CheckReport report;
    if (! report.expect (bundle.isDirectory(), "careless: the bundle is there", bundle.getFullPathName()))
        return 1;

    // Each state: the plug-in's own fields, object 3, osc on, layer 5, spherical, then a JUCE
    // trailer laid out as the wrapper writes it, with the tree of the case inside.
    for (const auto& c : stateCases())
    {
        const auto outcome = runChild (bundle, c.name, kStateHangLimit);
        const juce::String what = juce::String ("careless: ") + c.what + ": the plug-in's fields load within a second and " + juce::String (kLoadMemoryLimitKb / 1024) + " MB, the bypass " + (c.bypassAfter.has_value() ? juce::String ("loads ") + onOff (*c.bypassAfter) : juce::String ("stays ") + onOff (c.bypassBefore));
        report.expect (outcome.reported && outcome.ok && outcome.ms <= kLoadLimitMs && outcome.memoryKb <= kLoadMemoryLimitKb, what, outcome.reported ? figures (outcome, true) : outcome.detail);
    }

    const auto negative = runChild (bundle, kNegativeBlockCase, kBlockHangLimit);
    report.expect (negative.reported && negative.ok,
                   "careless: a block of -1 samples, with buffers and without, is refused with kInvalidArgument and touches no buffer, and the next block passes through bit for bit with its note-ons",
                   negative.reported ? figures (negative, false) : negative.detail);

    for (const int samples : kBlockSizes)
    {
        const auto outcome = runChild (bundle, blockCaseName (samples), kBlockHangLimit);
        report.expect (outcome.reported && outcome.ok,
                       "careless: a block of " + juce::String (samples) + " samples after preparing " + juce::String (kPreparedBlock) + " passes through bit for bit, and its last note-on selects the snapshot",
                       outcome.reported ? figures (outcome, false) : outcome.detail);
    }

    std::cout << "\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}

int runCarelessCase (const juce::File& bundle, const juce::String& name)
{
    BundleHost host (bundle);
    if (! host.isLoaded())
        return printResult (0, 0, false, "the bundle did not load: " + host.getError());

    for (const auto& c : stateCases())
        if (name == c.name)
            return runStateCase (host, c);
    for (const int samples : kBlockSizes)
        if (name == blockCaseName (samples))
            return runBlockCase (host, samples);
    if (name == kNegativeBlockCase)
        return runNegativeBlockCase (host);

    std::cerr << "no case named " << name << std::endl;
    return 2;
}
