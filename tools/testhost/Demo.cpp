#include "Demo.h"

#include "ChildProcess.h"
#include "HostChecks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

void say (const juce::String& who, const juce::String& text)
{
    std::cout << who.paddedRight (' ', 10) << "| " << text << std::endl;
}

// Runs the message loop for a while: the plug-in's tick, its replies and its window all
// live on this thread.
void showEngineLines();

void pumpFor (std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        showEngineLines();
    }
}

// A DAW's transport: 128 bpm, playing.
class DemoPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (128.0);
        info.setIsPlaying (true);
        return info;
    }
};

// Feeds the instance audio blocks on a thread of its own, as a DAW's audio thread does, and
// hands it MIDI that the demo queues.
class AudioThread
{
public:
    explicit AudioThread (juce::AudioPluginInstance& p)
        : plugin (p)
    {
        plugin.setPlayHead (&playHead);
        plugin.prepareToPlay (48000.0, 512);
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread()
    {
        running = false;
        thread.join();
        plugin.releaseResources();
        plugin.setPlayHead (nullptr);
    }

    void queueNoteOn (int note)
    {
        const std::scoped_lock lock (midiMutex);
        pending.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 512);
        while (running)
        {
            buffer.clear();
            juce::MidiBuffer midi;
            {
                const std::scoped_lock lock (midiMutex);
                midi.swapWith (pending);
            }
            plugin.processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (10667)); // 512 samples at 48 kHz
        }
    }

    juce::AudioPluginInstance& plugin;
    DemoPlayHead playHead;
    std::mutex midiMutex;
    juce::MidiBuffer pending;
    std::atomic<bool> running { true };
    std::thread thread;
};

// The engine stand-in as a child process; its record lines are shown as they come, whenever
// the demo runs its message loop.
class EngineProcess
{
public:
    EngineProcess (const juce::File& program, const juce::StringArray& commands)
        : child (arguments (program, commands))
    {
    }

    bool isRunning() const { return child.isRunning(); }

    void showNewLines (std::chrono::milliseconds wait = std::chrono::milliseconds (0))
    {
        while (child.readSome (wait))
            wait = std::chrono::milliseconds (0);
        for (; shown < child.lines.size(); ++shown)
            say ("engine", child.lines[shown]);
    }

    const std::vector<std::string>& lines() const { return child.lines; }

private:
    static std::vector<std::string> arguments (const juce::File& program, const juce::StringArray& commands)
    {
        std::vector<std::string> args { program.getFullPathName().toStdString(), "--mode", "model", "--no-hex" };
        for (const auto& c : commands)
        {
            args.push_back ("--command");
            args.push_back (c.toStdString());
        }
        return args;
    }

    qtools::ChildProcess child;
    size_t shown = 0;
};

EngineProcess* currentEngine = nullptr;

void showEngineLines()
{
    if (currentEngine != nullptr)
        currentEngine->showNewLines();
}

struct RecordLine
{
    std::string direction, peer, address, rest;
};

std::optional<RecordLine> parseRecordLine (const std::string& line)
{
    if (line.empty() || line[0] == '#' || line[0] == '!')
        return std::nullopt;
    std::istringstream in (line);
    std::string time;
    RecordLine r;
    in >> time >> r.direction >> r.peer >> r.address;
    std::getline (in, r.rest);
    if (r.direction != "in" && r.direction != "out")
        return std::nullopt;
    return r;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}

juce::String shown (juce::AudioProcessorParameter* p)
{
    return p == nullptr ? juce::String ("?") : p->getText (p->getValue(), 32);
}

// Prints the parameter changes the plug-in itself makes (the engine's replies), not the
// automation the demo plays.
class ParameterWatch final : public juce::AudioProcessorParameter::Listener
{
public:
    explicit ParameterWatch (juce::AudioPluginInstance& p)
        : plugin (p)
    {
        for (auto* param : plugin.getParameters())
            param->addListener (this);
    }

    ~ParameterWatch() override
    {
        for (auto* param : plugin.getParameters())
            param->removeListener (this);
    }

    void parameterValueChanged (int index, float) override
    {
        if (automating)
            return;
        auto* param = plugin.getParameters()[index];
        say ("plug-in", param->getName (64) + " = " + shown (param) + "  (set by the plug-in, the host's automation follows)");
    }

    void parameterGestureChanged (int, bool) override {}

    bool automating = false;

private:
    juce::AudioPluginInstance& plugin;
};

// Moves a host parameter as automation does, to a value given as the plug-in's own text.
void automate (ParameterWatch& watch, juce::AudioProcessorParameter* p, const juce::String& text)
{
    if (p == nullptr)
        return;
    watch.automating = true;
    p->setValueNotifyingHost (p->getValueForText (text));
    watch.automating = false;
}
} // namespace

int runDemo (const juce::File& bundle, const juce::File& engineProgram)
{
    say ("demo", "Quorvane against the engine stand-in, both on loopback in a private network namespace.");

    // The engine's own changes come a while after the plug-in has settled.
    EngineProcess engine (engineProgram,
                          { "wait 7000",
                            "set 1 pos 0.2 0.8 0.4",
                            "set 1 width 1.5",
                            "set 1 reverb-level -12",
                            "set 1 layer-level 1 -3" });
    if (! engine.isRunning())
    {
        say ("demo", "could not start " + engineProgram.getFullPathName());
        return 1;
    }
    currentEngine = &engine;
    engine.showNewLines (std::chrono::milliseconds (2000)); // it says when it listens

    BundleHost host (bundle);
    auto plugin = host.createInstance();
    if (plugin == nullptr)
    {
        say ("demo", "could not load the plug-in: " + host.getError());
        return 1;
    }
    say ("host", "loaded " + plugin->getName() + "; the link is quiet for 2.3 s after it starts");

    ParameterWatch watch (*plugin);
    AudioThread audio (*plugin);
    pumpFor (std::chrono::milliseconds (2600));

    say ("host", "automation: x 0.5 -> 0.8, y 0.5 -> 0.3, layer level -> -6 dB, reverb level -> -20 dB, width -> 1.2");
    auto* x = parameterNamed (*plugin, "x");
    auto* y = parameterNamed (*plugin, "y");
    for (int step = 1; step <= 6; ++step)
    {
        automate (watch, x, juce::String (0.5 + 0.05 * step, 3));
        automate (watch, y, juce::String (0.5 - 0.2 * step / 6.0, 3));
        pumpFor (std::chrono::milliseconds (60));
    }
    automate (watch, parameterNamed (*plugin, "layer level"), "-6");
    automate (watch, parameterNamed (*plugin, "reverb level"), "-20");
    automate (watch, parameterNamed (*plugin, "width"), "1.2");
    pumpFor (std::chrono::milliseconds (500));

    say ("host", "MIDI: note-on 60 selects snapshot 60");
    audio.queueNoteOn (60);
    pumpFor (std::chrono::milliseconds (3000));

    say ("host", "(the engine now changes object 1 on its side)");
    pumpFor (std::chrono::milliseconds (2500));

    // What the engine saw, and what came back.
    engine.showNewLines (std::chrono::milliseconds (100));
    currentEngine = nullptr;
    const auto record = engine.lines();
    int in = 0, out = 0, echoed = 0;
    bool automationArrived = false, snapshotArrived = false, engineChanged = false;
    std::vector<std::string> engineAddresses;
    for (const auto& line : record)
    {
        const auto r = parseRecordLine (line);
        if (! r)
            continue;
        if (r->direction == "in")
        {
            ++in;
            automationArrived = automationArrived || (r->address == "/qv/plugin/obj/pos/xyz/1" && r->rest.find ("0.8") != std::string::npos);
            snapshotArrived = snapshotArrived || (r->address == "/qv/plugin/snapshot/num" && r->rest.find ("60") != std::string::npos);
            // An engine change sent back to the engine would be an echo.
            if (std::find (engineAddresses.begin(), engineAddresses.end(), r->address) != engineAddresses.end())
                ++echoed;
        }
        else
        {
            ++out;
            if (r->rest.find ("[engine change]") != std::string::npos)
            {
                engineChanged = true;
                engineAddresses.push_back (r->address);
            }
        }
    }

    auto* width = parameterNamed (*plugin, "width");
    auto* reverb = parameterNamed (*plugin, "reverb level");
    const bool repliesApplied = std::abs (x->getValue() - 0.2f) < 0.001f && shown (width).startsWith ("1.5") && shown (reverb).startsWith ("-12");

    std::cout << std::endl;
    say ("summary", juce::String (in) + " datagrams from the plug-in to the engine, " + juce::String (out) + " from the engine to the plug-in");
    say ("summary", "x " + shown (x) + ", y " + shown (y) + ", z " + shown (parameterNamed (*plugin, "z")) + ", width " + shown (width) + ", reverb level " + shown (reverb) + ", layer level " + shown (parameterNamed (*plugin, "layer level")));

    struct Outcome
    {
        bool ok;
        const char* text;
    };
    const Outcome outcomes[] = {
        { automationArrived, "host automation of the position reached the engine" },
        { snapshotArrived, "the note-on's snapshot number reached the engine" },
        { engineChanged && repliesApplied, "the engine's changes were written into the host parameters" },
        { echoed == 0, "nothing the engine sent was echoed back to it" },
    };

    int failures = 0;
    for (const auto& o : outcomes)
    {
        say ("summary", juce::String (o.ok ? "ok      " : "FAILED  ") + o.text);
        failures += o.ok ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}

//==============================================================================
int runLatency (const juce::File& bundle, int changes)
{
    // The engine's socket, in this process so that both ends read the same clock.
    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons (5341);
    local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0)
    {
        say ("latency", "cannot bind 127.0.0.1:5341");
        return 1;
    }

    BundleHost host (bundle);
    auto plugin = host.createInstance();
    if (plugin == nullptr)
    {
        say ("latency", "could not load the plug-in: " + host.getError());
        return 1;
    }

    AudioThread audio (*plugin);
    pumpFor (std::chrono::milliseconds (2800));

    auto* width = parameterNamed (*plugin, "width");
    std::vector<double> latenciesMs;
    juce::Random random (7);

    // Each change gets a value of its own; its datagram is recognised by the value it carries.
    for (int i = 0; i < changes; ++i)
    {
        const float value = 0.2f + 0.0025f * static_cast<float> (i % 600);
        const auto text = juce::String (value, 4);
        const auto changedAt = Clock::now();
        width->setValueNotifyingHost (width->getValueForText (text));

        bool seen = false;
        while (! seen && Clock::now() - changedAt < std::chrono::milliseconds (500))
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            pollfd p { fd, POLLIN, 0 };
            while (::poll (&p, 1, 0) > 0)
            {
                uint8_t buffer[512];
                const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
                // "/qv/plugin/obj/render/width/1" then ",f" and the big-endian float.
                if (n == 40 && std::memcmp (buffer, "/qv/plugin/obj/render/width/1", 29) == 0)
                {
                    uint32_t bits = (uint32_t (buffer[36]) << 24) | (uint32_t (buffer[37]) << 16) | (uint32_t (buffer[38]) << 8) | buffer[39];
                    float got;
                    std::memcpy (&got, &bits, 4);
                    if (std::abs (got - value) < 0.0006f)
                    {
                        latenciesMs.push_back (std::chrono::duration<double, std::milli> (Clock::now() - changedAt).count());
                        seen = true;
                    }
                }
            }
        }
        // A random pause, so that changes fall anywhere within the 50 ms tick.
        pumpFor (std::chrono::milliseconds (60 + random.nextInt (40)));
    }
    ::close (fd);

    if (latenciesMs.empty())
    {
        say ("latency", "no change reached the engine");
        return 1;
    }

    std::sort (latenciesMs.begin(), latenciesMs.end());
    const auto at = [&] (double q) { return latenciesMs[std::min (latenciesMs.size() - 1, (size_t) std::floor (q * (double) latenciesMs.size()))]; };
    std::cout << std::fixed << std::setprecision (1);
    std::cout << "host change to datagram at the engine, " << latenciesMs.size() << " of " << changes << " changes seen: "
              << "median " << at (0.5) << " ms, p99 " << at (0.99) << " ms, worst " << latenciesMs.back() << " ms, best " << latenciesMs.front() << " ms" << std::endl;
    return latenciesMs.size() == (size_t) changes ? 0 : 1;
}

//==============================================================================
int runDiscover (const juce::File& bundle, int seconds)
{
    BundleHost host (bundle);
    const auto start = Clock::now(); // the first instance starts the controller
    auto plugin = host.createInstance();
    if (plugin == nullptr)
    {
        say ("discover", "could not load the plug-in: " + host.getError());
        return 1;
    }

    const auto limit = start + std::chrono::seconds (seconds);
    while (Clock::now() < limit)
    {
        const auto address = engineAddressOf (*plugin);
        if (address.isNotEmpty() && address != "127.0.0.1")
        {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
            std::cout << "targeted " << address << " after " << ms << " ms" << std::endl;
            return 0;
        }
        pumpFor (std::chrono::milliseconds (10));
    }

    std::cout << "no engine targeted within " << seconds << " s" << std::endl;
    return 1;
}
