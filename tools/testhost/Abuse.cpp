#include "Abuse.h"

#include "HostChecks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 8;
constexpr int kBlockSize = 256;
constexpr int kPluginParameters = 24;

// A DAW's transport whose tempo the abuse changes now and then.
class ChangingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm.load());
        info.setIsPlaying (true);
        return info;
    }

    std::atomic<double> bpm { 120.0 };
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

bool parametersInRange (juce::AudioPluginInstance& plugin)
{
    for (auto* p : plugin.getParameters())
        if (const auto v = p->getValue(); ! std::isfinite (v) || v < 0.0f || v > 1.0f)
            return false;
    return true;
}

void pumpFor (std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
}

// The stored fields of an instance, as the host sees them.
juce::String storedFields (juce::AudioPluginInstance& plugin)
{
    const auto& params = plugin.getParameters();
    return "object " + params[3]->getText (params[3]->getValue(), 32) + ", osc on " + params[12]->getText (params[12]->getValue(), 32) + ", layer " + params[4]->getText (params[4]->getValue(), 32) + ", coordinate " + params[16]->getText (params[16]->getValue(), 32) + ", address " + engineAddressOf (plugin);
}
} // namespace

int runAbuse (const juce::File& bundle, int seconds)
{
    CheckReport report;
    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "host: JUCE's VST3 hosting finds the plug-in", host.getError()))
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
                plugin.getParameters()[random.nextInt (kPluginParameters)]->setValueNotifyingHost (random.nextFloat());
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
                    // A chunk as the plug-in wrote it (JUCE's trailer included), one without the
                    // trailer, or bytes of any kind.
                    juce::MemoryBlock chunk;
                    switch (random.nextInt (3))
                    {
                        case 0:
                            chunk = randomPluginChunk (random);
                            chunk.append (trailer.getData(), trailer.getSize());
                            break;
                        case 1:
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

    bool allInRange = true;
    for (auto& p : plugins)
        allInRange = allInRange && parametersInRange (*p) && p->getActiveEditor() == nullptr;
    report.expect (allInRange, "abuse: every instance is left with its parameters in range and no editor");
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

    fresh.reset();
    plugins.clear();
    std::cout << "\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}
