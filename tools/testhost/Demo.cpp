#include "Demo.h"

#include "ChildProcess.h"
#include "HostChecks.h"
#include "HostMeasures.h"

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
    // Names are padded to 10 characters so the text after the bar lines up in one column.
    std::cout << who.paddedRight (' ', 10) << "| " << text << std::endl;
}

// Runs the message loop for a while, showing what the engine says meanwhile: the plug-in's
// tick, its replies and its window all live on this thread.
void showEngineLines();

void pumpShowingEngineFor (std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
    {
        // Each dispatch slice lasts about 5 ms, so engine lines are printed within a few
        // milliseconds of arriving; the loop may overshoot its end by one slice.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        showEngineLines();
    }
}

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
        // Only the first read may wait; later reads use zero wait and just drain what is already
        // there, and `shown` marks which collected lines have been printed.
        while (child.readSome (wait))
            wait = std::chrono::milliseconds (0);
        for (; shown < child.lines.size(); ++shown)
            say ("engine", child.lines[shown]);
    }

    const std::vector<std::string>& lines() const { return child.lines; }

private:
    static std::vector<std::string> arguments (const juce::File& program, const juce::StringArray& commands)
    {
        // Each scripted command becomes its own --command pair, passed in the given order.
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

// Non-null only while runDemo's engine is alive, so pumping at any other time prints nothing.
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

// A record line reads as time, direction, peer, address and then the rest. Empty lines, lines
// starting with '#' or '!', and any direction other than in or out yield nothing. rest keeps its
// leading space.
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

// Returns the first parameter whose name, read at up to 64 characters, matches exactly, or nullptr
// if none does.
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}

juce::String shown (juce::AudioProcessorParameter* p)
{
    // Shows the current value in the plug-in's own text, at most 32 characters, and shows a
    // missing parameter as "?".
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

    // JUCE calls listeners during setValueNotifyingHost on the calling thread, so the flag set by
    // automate hides exactly the demo's own changes.
    void parameterValueChanged (int index, float) override
    {
        if (automating)
            return;
        // The index passed to the listener is the parameter's position in getParameters().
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
    // A parameter that was not found is skipped silently; the summary later shows it as "?".
    if (p == nullptr)
        return;
    watch.automating = true;
    // getValueForText turns the plug-in's own text, such as "-6", into the normalised value that
    // automation sends.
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
    // The demo pumps 2600 + 6 × 60 + 500 + 3000 = 6460 ms before announcing the engine's change,
    // then 2500 ms more, so the scripted change can fall inside that window.
    if (! engine.isRunning())
    {
        say ("demo", "could not start " + engineProgram.getFullPathName());
        return 1;
    }
    currentEngine = &engine;
    // Waits up to 2 s for the first output, then drains whatever else has already arrived.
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
    // Audio blocks keep running for the plug-in until this goes out of scope; the note-on below is
    // queued through it.
    qtools::HostAudioThread audio ({ plugin.get() });
    // 2.6 s outlasts the 2.3 s quiet period announced above, so the automation that follows can
    // reach the engine.
    pumpShowingEngineFor (std::chrono::milliseconds (2600));

    say ("host", "automation: x 0.5 -> 0.8, y 0.5 -> 0.3, layer level -> -6 dB, reverb level -> -20 dB, width -> 1.2");
    auto* x = parameterNamed (*plugin, "x");
    auto* y = parameterNamed (*plugin, "y");
    // With six steps, x runs 0.550 to 0.800 and y runs 0.467 to 0.300, both sent as three-decimal
    // text.
    for (int step = 1; step <= 6; ++step)
    {
        automate (watch, x, juce::String (0.5 + 0.05 * step, 3));
        automate (watch, y, juce::String (0.5 - 0.2 * step / 6.0, 3));
        pumpShowingEngineFor (std::chrono::milliseconds (60));
    }
    automate (watch, parameterNamed (*plugin, "layer level"), "-6");
    automate (watch, parameterNamed (*plugin, "reverb level"), "-20");
    automate (watch, parameterNamed (*plugin, "width"), "1.2");
    pumpShowingEngineFor (std::chrono::milliseconds (500));

    say ("host", "MIDI: note-on 60 selects snapshot 60");
    audio.queueNoteOn (60);
    pumpShowingEngineFor (std::chrono::milliseconds (3000));

    say ("host", "(the engine now changes object 1 on its side)");
    pumpShowingEngineFor (std::chrono::milliseconds (2500));

    // What the engine saw, and what came back.
    engine.showNewLines (std::chrono::milliseconds (100));
    currentEngine = nullptr;
    // Copied after currentEngine is cleared, so no further lines are printed while the record is
    // judged.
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
            // Both checks are substring matches on the rest of the line, so any argument text
            // containing "0.8" or "60" counts.
            automationArrived = automationArrived || (r->address == "/qv/plugin/obj/pos/xyz/1" && r->rest.find ("0.8") != std::string::npos);
            snapshotArrived = snapshotArrived || (r->address == "/qv/plugin/snapshot/num" && r->rest.find ("60") != std::string::npos);
            // An engine change sent back to the engine would be an echo.
            if (std::find (engineAddresses.begin(), engineAddresses.end(), r->address) != engineAddresses.end())
                ++echoed;
        }
        else
        {
            ++out;
            // Outgoing lines marked as engine changes are the scripted commands; their addresses
            // are remembered for the echo test.
            if (r->rest.find ("[engine change]") != std::string::npos)
            {
                engineChanged = true;
                engineAddresses.push_back (r->address);
            }
        }
    }

    auto* width = parameterNamed (*plugin, "width");
    auto* reverb = parameterNamed (*plugin, "reverb level");
    // x is compared as a normalised value with 0.2, the position the engine sets; width and reverb
    // are compared by their displayed text.
    const bool repliesApplied = std::abs (x->getValue() - 0.2f) < 0.001f && shown (width).startsWith ("1.5") && shown (reverb).startsWith ("-12");

    std::cout << std::endl;
    say ("summary", juce::String (in) + " datagrams from the plug-in to the engine, " + juce::String (out) + " from the engine to the plug-in");
    say ("summary", "x " + shown (x) + ", y " + shown (y) + ", z " + shown (parameterNamed (*plugin, "z")) + ", width " + shown (width) + ", reverb level " + shown (reverb) + ", layer level " + shown (parameterNamed (*plugin, "layer level")));

    struct Outcome
    {
        bool ok;
        const char* text;
    };
    // Each outcome is printed, and the run returns 1 if any of them failed.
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
    const int fd = qtools::bindLoopbackUdp (5341);
    // Binding fails when another process already holds the port, and the run then ends before
    // loading the plug-in.
    if (fd < 0)
    {
        say ("latency", "cannot bind 127.0.0.1:5341");
        return 1;
    }

    BundleHost host (bundle);
    // The measurement runs on a worker beside the message loop; the instance is created and
    // destroyed on the message thread through onMessageThread.
    const int status = qtools::runBesideMessageLoop ([&] {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        qtools::onMessageThread ([&] { plugin = host.createInstance(); });
        if (plugin == nullptr)
        {
            say ("latency", "could not load the plug-in: " + host.getError());
            return 1;
        }

        std::vector<qtools::ChangeLatency> latencies;
        {
            qtools::HostAudioThread audio ({ plugin.get() });
            // 2.8 s outlasts the link's 2.3 s quiet period, so the first measured change is not
            // swallowed.
            std::this_thread::sleep_for (std::chrono::milliseconds (2800)); // the link's quiet period
            latencies = qtools::measureChangeLatency (*plugin, audio, fd, changes);
        }
        qtools::onMessageThread ([&] { plugin.reset(); });

        if (latencies.empty())
        {
            say ("latency", "no change reached the engine");
            return 1;
        }

        std::vector<double> fromHost, fromBlock;
        for (const auto& l : latencies)
        {
            fromHost.push_back (l.hostToDatagramMs);
            fromBlock.push_back (l.blockToDatagramMs);
        }
        const qtools::Distribution hostMs (fromHost), blockMs (fromBlock);
        std::cout << std::fixed << std::setprecision (1);
        std::cout << "host change to datagram at the engine, " << hostMs.size() << " of " << changes << " changes seen: "
                  << "median " << hostMs.median() << " ms, p99 " << hostMs.at (0.99) << " ms, worst " << hostMs.worst() << " ms, best " << hostMs.best() << " ms" << std::endl;
        std::cout << "from the audio block that handed it to the plug-in: "
                  << "median " << blockMs.median() << " ms, p99 " << blockMs.at (0.99) << " ms, worst " << blockMs.worst() << " ms, best " << blockMs.best() << " ms" << std::endl;
        // Succeeds only when every requested change was seen at the engine; the figures are
        // printed either way.
        return hostMs.size() == (size_t) changes ? 0 : 1;
    });
    ::close (fd);
    return status;
}

//==============================================================================
int runDiscover (const juce::File& bundle, int seconds)
{
    BundleHost host (bundle);
    return qtools::runBesideMessageLoop ([&] {
        // An empty result means no engine was targeted within the given number of seconds, and the
        // run returns 1.
        const auto found = qtools::measureDiscovery (host, std::chrono::seconds (seconds));
        if (! found)
        {
            std::cout << "no engine targeted within " << seconds << " s" << std::endl;
            return 1;
        }
        std::cout << "targeted " << found->address << " after " << juce::roundToInt (found->milliseconds) << " ms" << std::endl;
        return 0;
    });
}
