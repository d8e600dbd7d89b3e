#include "Abuse.h"

#include "HostChecks.h"

#include "EngineServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 8;
constexpr int kBlockSize = 256;
constexpr int kPluginParameters = 24;
constexpr int kOscOnIndex = 12;

// What a broken automation lane or a careless host sends besides sane values: not a number (of
// either sign), infinities and values beyond 0..1.
const float kWildValues[] = { std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), -0.5f, 1.5f, 2.0f, -1.0e30f, 1.0e30f };

float automationValue (juce::Random& random)
{
    if (random.nextInt (4) == 0)
        return kWildValues[random.nextInt ((int) std::size (kWildValues))];
    return random.nextFloat();
}

//==============================================================================
// Every message the plug-in may send, with its numbers (object, layer) as '#', and the range
// of its values: the range of the parameter it carries.
struct Sendable
{
    const char* address;
    double low, high;
};

constexpr Sendable kSendable[] = {
    { "/qv/plugin/tempo", 1.0, 1000.0 },
    { "/qv/plugin/obj/request/#", 1.0, 129.0 },
    { "/qv/plugin/obj/pos/xyz/#", 0.0, 1.0 },
    { "/qv/plugin/layer/#/obj/level/#", -84.0, 12.0 },
    { "/qv/plugin/layer/#/obj/on/#", 0.0, 1.0 },
    { "/qv/plugin/obj/render/width/#", 0.0, 2.0 },
    { "/qv/plugin/obj/render/mode/#", 0.0, 2.0 },
    { "/qv/plugin/rev/obj/level/#", -84.0, 12.0 },
    { "/qv/plugin/rev/obj/on/#", 0.0, 1.0 },
    { "/qv/plugin/obj/curve/pos/#", 0.0, 1.0 },
    { "/qv/plugin/obj/space/#", 0.0, 4.0 },
    { "/qv/plugin/obj/pair/on/#", 0.0, 1.0 },
    { "/qv/plugin/obj/pair/spread/#", 0.0, 2.0 },
    { "/qv/plugin/master/level", -84.0, 12.0 },
    { "/qv/plugin/master/on", 0.0, 1.0 },
    { "/qv/plugin/snapshot/rewrite", 0.0, 1.0 },
    { "/qv/plugin/snapshot/num", 1.0, 1024.0 },
};

// Why a message from the plug-in is not one it may send; empty when it is one.
std::string faultOf (const standin::OscMessage& message)
{
    std::string shape;
    std::vector<long> numbers;
    for (const auto& segment : juce::StringArray::fromTokens (juce::String (message.address), "/", ""))
    {
        if (segment.isEmpty())
            continue;
        if (segment.containsOnly ("0123456789"))
        {
            shape += "/#";
            numbers.push_back (segment.getLargeIntValue());
        }
        else
        {
            shape += '/';
            shape += segment.toStdString();
        }
    }

    const auto* row = std::find_if (std::begin (kSendable), std::end (kSendable), [&] (const Sendable& s) { return shape == s.address; });
    if (row == std::end (kSendable))
        return "not a message the plug-in sends";
    // Objects 1 to 128, and 129 for the second of a pair at 128; layers 1 to 12.
    for (const auto n : numbers)
        if (n < 1 || n > 129)
            return ("object or layer number " + juce::String (n)).toStdString();
    if (message.args.empty())
        return "no value";
    for (const auto& a : message.args)
    {
        if (a.tag != 'f' && a.tag != 'i')
            return ("value of type " + juce::String::charToString (a.tag)).toStdString();
        const double v = a.tag == 'f' ? (double) a.f32 : (double) a.i32;
        if (! std::isfinite (v) || v < row->low || v > row->high)
            return ("value outside " + juce::String (row->low) + " to " + juce::String (row->high)).toStdString();
    }
    return {};
}

// The engine stand-in, silent, on the engine's port in this process: it keeps every message
// that reaches it and checks it against what the plug-in may send.
class EngineWatch
{
public:
    EngineWatch()
        : recorder (standin::Clock::now())
    {
        recorder.addSink ([this] (const std::string& line) { take (line); });
        standin::EngineServer::Options options;
        options.engine.mode = standin::Mode::Silent;
        server = std::make_unique<standin::EngineServer> (options, recorder);
        if (server->open (error))
            thread = std::thread ([this] { server->run(); });
    }

    ~EngineWatch()
    {
        if (thread.joinable())
        {
            server->stop();
            thread.join();
        }
    }

    bool isListening() const { return thread.joinable(); }
    const std::string& getError() const { return error; }

    size_t count() const
    {
        const std::scoped_lock lock (mutex);
        return messages.size();
    }

    // The messages from the `from`th on, the tempo left out.
    std::vector<standin::OscMessage> since (size_t from) const
    {
        const std::scoped_lock lock (mutex);
        std::vector<standin::OscMessage> result;
        for (size_t i = from; i < messages.size(); ++i)
            if (messages[i].address != "/qv/plugin/tempo")
                result.push_back (messages[i]);
        return result;
    }

    int countOf (const std::string& address, size_t from) const
    {
        const std::scoped_lock lock (mutex);
        return (int) std::count_if (messages.begin() + (std::ptrdiff_t) std::min (from, messages.size()), messages.end(), [&] (const auto& m) { return m.address == address; });
    }

    // The messages the plug-in may not send, as "message: why", the first few of them.
    juce::StringArray faults() const
    {
        const std::scoped_lock lock (mutex);
        return faultLines;
    }

    int numFaults() const
    {
        const std::scoped_lock lock (mutex);
        return faultCount;
    }

private:
    // "<time> in  <peer> <message>  | <hex>": the hex is what arrived.
    void take (const std::string& line)
    {
        std::istringstream words (line);
        std::string time, direction;
        words >> time >> direction;
        const auto bar = line.rfind ("| ");
        if (direction != "in" || bar == std::string::npos)
            return;
        const auto bytes = standin::fromHex (std::string_view (line).substr (bar + 2));
        const auto decoded = bytes ? standin::decodeOsc (*bytes) : standin::DecodeResult {};

        const std::scoped_lock lock (mutex);
        if (! decoded.message)
        {
            ++faultCount;
            faultLines.add ("not OSC: " + juce::String (line));
            return;
        }
        messages.push_back (*decoded.message);
        if (const auto why = faultOf (*decoded.message); ! why.empty())
        {
            if (++faultCount <= 5)
                faultLines.add (juce::String (standin::describeOsc (*decoded.message)) + ": " + juce::String (why));
        }
    }

    standin::Recorder recorder;
    std::unique_ptr<standin::EngineServer> server;
    std::string error;
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<standin::OscMessage> messages;
    juce::StringArray faultLines;
    int faultCount = 0;
};

// A DAW's transport whose tempo the abuse changes now and then. While it plays, JUCE's wrapper
// takes host values only from the processor's parameter changes; while it stands, also from the
// edit controller.
class ChangingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm.load());
        info.setIsPlaying (playing.load());
        return info;
    }

    std::atomic<double> bpm { 120.0 };
    std::atomic<bool> playing { true };
};

// Every instance gets its blocks of noise on this thread, with a note-on now and then; each
// block must come back as it went in.
class AudioThread
{
public:
    explicit AudioThread (std::vector<std::unique_ptr<juce::AudioPluginInstance>>& p)
        : plugins (p)
    {
        for (auto& plugin : plugins)
        {
            plugin->setPlayHead (&playHead);
            plugin->prepareToPlay (48000.0, kBlockSize);
        }
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread()
    {
        running = false;
        thread.join();
        for (auto& plugin : plugins)
        {
            plugin->releaseResources();
            plugin->setPlayHead (nullptr);
        }
    }

    std::atomic<int> blocks { 0 };
    std::atomic<int> changedBlocks { 0 };
    ChangingPlayHead playHead;

private:
    void run()
    {
        juce::Random random (7);
        juce::AudioBuffer<float> buffer (2, kBlockSize), original (2, kBlockSize);
        while (running)
        {
            for (auto& plugin : plugins)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < kBlockSize; ++i)
                        original.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);
                buffer.makeCopyOf (original);

                juce::MidiBuffer midi;
                if (random.nextInt (20) == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1 + random.nextInt (16), random.nextInt (128), (juce::uint8) (1 + random.nextInt (127))), random.nextInt (kBlockSize));

                plugin->processBlock (buffer, midi);

                bool same = true;
                for (int c = 0; c < 2 && same; ++c)
                    for (int i = 0; i < kBlockSize && same; ++i)
                        same = buffer.getSample (c, i) == original.getSample (c, i);
                if (! same)
                    ++changedBlocks;
                ++blocks;
            }
            if (random.nextInt (50) == 0)
                playHead.bpm = 40.0 + random.nextInt (200);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    std::vector<std::unique_ptr<juce::AudioPluginInstance>>& plugins;
    std::atomic<bool> running { true };
    std::thread thread;
};

// The host's own state of an instance, with the plug-in's chunk (what the plug-in wrote, plus
// JUCE's trailer) replaced.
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

juce::MemoryBlock randomBytes (juce::Random& random, int maxSize)
{
    juce::MemoryBlock bytes ((size_t) random.nextInt (maxSize + 1));
    for (size_t i = 0; i < bytes.getSize(); ++i)
        bytes[i] = (char) random.nextInt (256);
    return bytes;
}

// A chunk as the plug-in writes it, with every field random: the version, an address (a
// loopback one, or text that is none), and zero to four integers, cut anywhere.
juce::MemoryBlock randomPluginChunk (juce::Random& random)
{
    juce::MemoryOutputStream out;
    out.writeInt (random.nextInt());
    if (random.nextBool())
        out.writeString ("127." + juce::String (random.nextInt (256)) + "." + juce::String (random.nextInt (256)) + "." + juce::String (random.nextInt (256)));
    else
        out << randomBytes (random, 24);
    for (int i = random.nextInt (5); --i >= 0;)
        out.writeInt (random.nextBool() ? random.nextInt (300) - 20 : random.nextInt());
    auto chunk = out.getMemoryBlock();
    if (random.nextInt (4) == 0)
        chunk.setSize ((size_t) random.nextInt ((int) chunk.getSize() + 1));
    return chunk;
}

// What follows the plug-in's own bytes in a chunk that JUCE's wrapper wrote.
juce::MemoryBlock trailerOf (juce::AudioPluginInstance& plugin)
{
    const auto chunk = componentStateOf (plugin);
    const auto* bytes = static_cast<const char*> (chunk.getData());
    size_t end = 4;
    while (end < chunk.getSize() && bytes[end] != 0)
        ++end;
    end += 1 + 4 * 4; // the address's zero byte and the four integers
    return end <= chunk.getSize() ? juce::MemoryBlock (bytes + end, chunk.getSize() - end) : juce::MemoryBlock();
}

// JUCE's trailer ends with the size of its private data (8 bytes, little-endian) and the text
// "JUCEPrivateData".
constexpr size_t kTrailerTail = 8 + 15;

juce::MemoryBlock withTrailerSize (juce::MemoryBlock trailer, uint64_t size)
{
    if (trailer.getSize() >= kTrailerTail)
        for (size_t i = 0; i < 8; ++i)
            trailer[trailer.getSize() - kTrailerTail + i] = (char) (size >> (8 * i));
    return trailer;
}

// The size field and the text alone, as in a chunk cut before the private data.
juce::MemoryBlock bareTrailer (uint64_t size)
{
    juce::MemoryOutputStream out;
    out.writeInt64 ((juce::int64) size);
    out << "JUCEPrivateData";
    return out.getMemoryBlock();
}

// A trailer whose size field lies: far too large, a little off, or anything.
juce::MemoryBlock brokenTrailer (juce::Random& random, const juce::MemoryBlock& trailer)
{
    const auto own = (uint64_t) (trailer.getSize() - kTrailerTail - 8);
    switch (random.nextInt (4))
    {
        case 0:
            return withTrailerSize (trailer, 0x7fffffff);
        case 1:
            return withTrailerSize (trailer, own + (uint64_t) (random.nextInt (80) - 40));
        case 2:
            return bareTrailer ((uint64_t) random.nextInt (100));
        default:
            return withTrailerSize (trailer, (uint64_t) random.nextInt64());
    }
}

// The stored fields of the chunk the instance saves now, read back (the address apart, which a
// load applies only while the link has its default).
juce::String savedFields (juce::AudioPluginInstance& plugin)
{
    const auto chunk = componentStateOf (plugin);
    juce::MemoryInputStream in (chunk, false);
    in.readInt();
    in.readString();
    const int objectNumber = in.readInt(), oscOn = in.readInt(), layer = in.readInt(), coordinate = in.readInt();
    return "object " + juce::String (objectNumber) + ", osc on " + juce::String (oscOn) + ", layer " + juce::String (layer) + ", coordinate " + juce::String (coordinate);
}

bool parametersInRange (juce::AudioPluginInstance& plugin)
{
    for (auto* p : plugin.getParameters())
        if (const auto v = p->getValue(); ! std::isfinite (v) || v < 0.0f || v > 1.0f)
            return false;
    return true;
}

// The stored fields of an instance, as the host sees them.
juce::String storedFields (juce::AudioPluginInstance& plugin)
{
    const auto& params = plugin.getParameters();
    return "object " + params[3]->getText (params[3]->getValue(), 32) + ", osc on " + params[12]->getText (params[12]->getValue(), 32) + ", layer " + params[4]->getText (params[4]->getValue(), 32) + ", coordinate " + params[16]->getText (params[16]->getValue(), 32) + ", address " + engineAddressOf (plugin);
}

// The two roads a VST3 host has into a parameter.
struct Road
{
    const char* name;
    bool playing;
};

constexpr Road kRoads[] = {
    { "the processor's parameter changes", true },
    { "the edit controller", false },
};

// Host values that are not numbers change nothing, on either road: nothing reaches the engine and
// the saved fields stay; infinities and values beyond 0..1 are limited to the range.
void checkWildAutomation (BundleHost& host, EngineWatch& engine, CheckReport& report)
{
    const auto start = engine.count();
    auto plugin = host.createInstance (48000.0, kBlockSize);
    if (! report.expect (plugin != nullptr, "wild automation: an instance", host.getError()))
        return;

    ChangingPlayHead transport;
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (48000.0, kBlockSize);
    juce::AudioBuffer<float> buffer (2, kBlockSize);
    juce::MidiBuffer midi;
    const auto block = [&] (bool playing) {
        transport.playing = playing;
        buffer.clear();
        plugin->processBlock (buffer, midi);
    };
    // On the message thread the edit controller hears of a host change at once; the processor
    // with the block that follows.
    const auto automate = [&] (const Road& road, int index, float value) {
        plugin->getParameters()[index]->setValueNotifyingHost (value);
        if (road.playing)
            block (true);
    };

    const auto& params = plugin->getParameters();
    const auto settle = [&] {
        params[3]->setValueNotifyingHost (4.0f / 127.0f); // object 5
        params[4]->setValueNotifyingHost (2.0f / 11.0f);  // layer 3
        params[kOscOnIndex]->setValueNotifyingHost (1.0f);
        block (false);
    };
    settle();

    // The change of object and layer asks the engine twice, and the settled link once more.
    const auto until = Clock::now() + std::chrono::seconds (10);
    while (engine.countOf ("/qv/plugin/obj/request/5", start) < 3 && Clock::now() < until)
        pumpFor (std::chrono::milliseconds (50));
    pumpFor (std::chrono::milliseconds (200));
    const auto expected = savedFields (*plugin);
    report.expect (engine.countOf ("/qv/plugin/obj/request/5", start) >= 3 && expected == "object 5, osc on 1, layer 3, coordinate 0", "wild automation: the instance is settled on object 5, layer 3", expected);

    const auto lastX = [&] (size_t from) -> std::optional<float> {
        std::optional<float> found;
        for (const auto& m : engine.since (from))
            if (m.address == "/qv/plugin/obj/pos/xyz/5" && ! m.args.empty())
                found = m.args[0].f32;
        return found;
    };

    float control = 0.25f;
    for (const auto& road : kRoads)
    {
        const juce::String via = juce::String (" through ") + road.name;
        settle();
        block (road.playing);

        // A finite change first: the link sends at this moment, so silence below means something.
        auto mark = engine.count();
        automate (road, 0, control);
        pumpFor (std::chrono::milliseconds (200));
        const auto sent = lastX (mark);
        report.expect (sent.has_value() && std::abs (*sent - control) < 0.001f, "wild automation: a finite value" + via + " reaches the engine", sent ? juce::String (*sent) : juce::String ("nothing sent"));
        control += 0.25f;

        // Every parameter but osc on at once (osc on going off would silence the link by
        // itself), then osc on alone.
        struct NotANumber
        {
            float value;
            const char* name;
        };
        for (const auto& nan : { NotANumber { std::numeric_limits<float>::quiet_NaN(), "not a number" }, NotANumber { -std::numeric_limits<float>::quiet_NaN(), "not a number with its sign set" } })
        {
            mark = engine.count();
            for (int i = 0; i < kPluginParameters; ++i)
                if (i != kOscOnIndex)
                    automate (road, i, nan.value);
            pumpFor (std::chrono::milliseconds (300));
            juce::StringArray leaked;
            for (const auto& m : engine.since (mark))
                leaked.add (standin::describeOsc (m));
            report.expect (leaked.isEmpty(), "wild automation: " + juce::String (nan.name) + via + " sends nothing", leaked.joinIntoString ("; "));

            automate (road, kOscOnIndex, nan.value);
            pumpFor (std::chrono::milliseconds (150));
            report.expectEqual (savedFields (*plugin), expected, "wild automation: " + juce::String (nan.name) + via + " leaves the saved fields");
        }

        // Beyond the range: limited to it.
        struct Case
        {
            float host, sent;
        };
        for (const auto& c : { Case { std::numeric_limits<float>::infinity(), 1.0f }, Case { -0.5f, 0.0f }, Case { 1.5f, 1.0f }, Case { -std::numeric_limits<float>::infinity(), 0.0f } })
        {
            mark = engine.count();
            automate (road, 0, c.host);
            pumpFor (std::chrono::milliseconds (150));
            const auto limited = lastX (mark);
            report.expect (limited.has_value() && *limited == c.sent, "wild automation: x " + juce::String (c.host) + via + " is sent as " + juce::String (c.sent), limited ? juce::String (*limited) : juce::String ("nothing sent"));
        }
    }

    plugin->releaseResources();
    plugin->setPlayHead (nullptr);
}

// A project whose chunk has a broken JUCE trailer still loads the plug-in's own fields.
void checkBrokenTrailers (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& hostState, const juce::MemoryBlock& trailer, CheckReport& report)
{
    const auto other = pluginChunk ("127.0.0.1", 9, 0, 2, 0);
    const auto chunk = pluginChunk ("127.0.0.1", 3, 1, 5, 1);
    const auto own = (uint64_t) (trailer.getSize() - kTrailerTail - 8);

    struct Case
    {
        juce::String what;
        juce::MemoryBlock trailer;
    };
    const Case cases[] = {
        { "its own size", trailer },
        { "a size of 40", withTrailerSize (trailer, 40) },
        { "a size one above its own", withTrailerSize (trailer, own + 1) },
        { "a size of 0x7fffffff", withTrailerSize (trailer, 0x7fffffff) },
        { "the largest size", withTrailerSize (trailer, ~uint64_t { 0 }) },
        { "a size of 40 and no private data", bareTrailer (40) },
    };

    const auto load = [&] (const juce::MemoryBlock& c, const juce::MemoryBlock& t) {
        auto bytes = c;
        bytes.append (t.getData(), t.getSize());
        const auto state = withComponentChunk (hostState, bytes);
        plugin.setStateInformation (state.getData(), (int) state.getSize());
        pumpFor (std::chrono::milliseconds (20));
    };

    for (const auto& c : cases)
    {
        load (other, trailer);
        load (chunk, c.trailer);
        report.expectEqual (savedFields (plugin), juce::String ("object 3, osc on 1, layer 5, coordinate 1"), "state: a chunk whose JUCE trailer has " + c.what + " loads the plug-in's fields");
    }
}
} // namespace

int runAbuse (const juce::File& bundle, int seconds)
{
    CheckReport report;
    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "host: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return 1;
    EngineWatch engine;
    if (! report.expect (engine.isListening(), "abuse: the engine stand-in listens on the engine's port", engine.getError()))
        return 1;

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    for (int i = 0; i < kInstances; ++i)
        if (auto p = host.createInstance (48000.0, kBlockSize))
            plugins.push_back (std::move (p));
    if (! report.expectEqual ((int) plugins.size(), kInstances, "abuse: instances created"))
        return 1;

    juce::MemoryBlock hostState;
    plugins[0]->getStateInformation (hostState);
    const auto trailer = trailerOf (*plugins[0]);

    int statesLoaded = 0, editorsOpened = 0, automated = 0;
    {
        AudioThread audio (plugins);

        // Automation from a thread of its own, as a DAW's automation or control surface.
        std::atomic<bool> automating { true };
        std::atomic<int> automationCount { 0 };
        std::thread automation ([&] {
            juce::Random random (11);
            while (automating)
            {
                auto& plugin = *plugins[(size_t) random.nextInt (kInstances)];
                plugin.getParameters()[random.nextInt (kPluginParameters)]->setValueNotifyingHost (automationValue (random));
                ++automationCount;
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        });

        // The message thread: random states loaded, editors opened and closed, states saved.
        juce::Random random (13);
        std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors (kInstances);
        const auto end = Clock::now() + std::chrono::seconds (seconds);
        while (Clock::now() < end)
        {
            const auto k = (size_t) random.nextInt (kInstances);
            switch (random.nextInt (6))
            {
                case 0:
                {
                    // A chunk as the plug-in wrote it (JUCE's trailer included), one whose trailer
                    // is broken, one without the trailer, or bytes of any kind.
                    juce::MemoryBlock chunk;
                    switch (random.nextInt (4))
                    {
                        case 0:
                            chunk = randomPluginChunk (random);
                            chunk.append (trailer.getData(), trailer.getSize());
                            break;
                        case 1:
                        {
                            chunk = randomPluginChunk (random);
                            const auto broken = brokenTrailer (random, trailer);
                            chunk.append (broken.getData(), broken.getSize());
                            break;
                        }
                        case 2:
                            chunk = randomPluginChunk (random);
                            break;
                        default:
                            chunk = randomBytes (random, 64);
                            break;
                    }
                    const auto state = withComponentChunk (hostState, chunk);
                    plugins[k]->setStateInformation (state.getData(), (int) state.getSize());
                    ++statesLoaded;
                    break;
                }
                case 1:
                {
                    const auto state = randomBytes (random, 200);
                    plugins[k]->setStateInformation (state.getData(), (int) state.getSize());
                    ++statesLoaded;
                    break;
                }
                case 2:
                case 3:
                    if (editors[k] == nullptr)
                    {
                        editors[k].reset (plugins[k]->createEditorIfNeeded());
                        ++editorsOpened;
                    }
                    else
                    {
                        editors[k].reset();
                    }
                    break;
                case 4:
                {
                    juce::MemoryBlock saved;
                    plugins[k]->getStateInformation (saved);
                    break;
                }
                default:
                    break;
            }
            pumpFor (std::chrono::milliseconds (random.nextInt (10)));
        }

        for (auto& e : editors)
            e.reset();
        automating = false;
        automation.join();
        automated = automationCount.load();
        pumpFor (std::chrono::milliseconds (200));

        report.expect (audio.blocks.load() > seconds * kInstances * 10, "abuse: audio ran on its own thread throughout", juce::String (audio.blocks.load()) + " blocks");
        report.expectEqual (audio.changedBlocks.load(), 0, "abuse: every block came back as it went in");
    }

    // The host's own values are what it last sent; loading each instance's own state makes it
    // read every parameter back from the plug-in.
    bool allInRange = true;
    for (auto& p : plugins)
    {
        juce::MemoryBlock own;
        p->getStateInformation (own);
        p->setStateInformation (own.getData(), (int) own.getSize());
        allInRange = allInRange && parametersInRange (*p) && p->getActiveEditor() == nullptr;
    }
    report.expect (allInRange, "abuse: every instance is left with its parameters in range and no editor");
    const auto faults = engine.faults();
    report.expect (engine.count() > 0 && engine.numFaults() == 0,
                   "abuse: every message that reached the engine is one the plug-in sends, with its values in range",
                   juce::String (engine.count()) + " messages, " + juce::String (engine.numFaults()) + " not: " + faults.joinIntoString ("; "));
    report.expect (automated > seconds * 100 && statesLoaded > seconds * 10 && editorsOpened > seconds * 10, "abuse: the host kept at it", juce::String (automated) + " automation changes, " + juce::String (statesLoaded) + " states loaded, " + juce::String (editorsOpened) + " editors opened");

    // Still a plug-in a project can rely on: a saved state restores every stored field, here
    // into an instance made after the abuse (the abused ones may still have automation the
    // host queued for their next block).
    auto fresh = host.createInstance (48000.0, kBlockSize);
    if (! report.expect (fresh != nullptr, "abuse: an instance made afterwards"))
        return 1;
    auto& a = *plugins[0];
    auto& b = *fresh;
    const auto& params = a.getParameters();
    params[3]->setValueNotifyingHost (41.0f / 127.0f); // object 42
    params[12]->setValueNotifyingHost (0.0f);          // osc off
    params[4]->setValueNotifyingHost (6.0f / 11.0f);   // layer 7
    params[16]->setValueNotifyingHost (1.0f);          // spherical

    // A hosted plug-in's processor takes host changes with its next block.
    a.prepareToPlay (48000.0, kBlockSize);
    juce::AudioBuffer<float> block (2, kBlockSize);
    juce::MidiBuffer midi;
    block.clear();
    a.processBlock (block, midi);
    a.releaseResources();
    pumpFor (std::chrono::milliseconds (200));

    juce::MemoryBlock saved;
    a.getStateInformation (saved);
    b.setStateInformation (saved.getData(), (int) saved.getSize());
    pumpFor (std::chrono::milliseconds (200));
    report.expectEqual (storedFields (b), storedFields (a), "state: after the abuse, a saved state restores every stored field");
    report.expect (storedFields (a).startsWith ("object 42, osc on "), "state: the fields set before the save are the ones saved", storedFields (a));

    checkBrokenTrailers (b, hostState, trailer, report);

    fresh.reset();
    plugins.clear();

    // On a link of its own, with no other instance to send anything.
    checkWildAutomation (host, engine, report);
    std::cout << "\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}
