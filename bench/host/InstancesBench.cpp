#include "Benches.h"
#include "Report.h"

#include "BundleHost.h"
#include "ChildProcess.h"
#include "HostMeasures.h"
#include "UdpCounters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

namespace bench
{
namespace
{
// Also the count each bench requires: a bench that creates fewer instances returns 1.
constexpr int kInstances = 128;
constexpr int kQuietMs = 2800; // the link's 2.3 s quiet period, and a little more

using Instances = std::vector<std::unique_ptr<juce::AudioPluginInstance>>;

// Creates the instances one after the other on the message thread, timing each.
Instances createInstances (BundleHost& host, int count, std::vector<double>& millis)
{
    Instances made;
    qtools::onMessageThread ([&] {
        for (int i = 0; i < count; ++i)
        {
            // Every attempt is timed, including a failed one, and the first null ends the loop.
            // made can therefore hold fewer than count, which is why callers compare its size.
            const auto start = qtools::Clock::now();
            auto instance = host.createInstance();
            millis.push_back (qtools::millisecondsBetween (start, qtools::Clock::now()));
            if (instance == nullptr)
                break;
            made.push_back (std::move (instance));
        }
    });
    return made;
}

void destroyInstances (Instances& instances, std::vector<double>& millis)
{
    // Each pop_back destroys one instance inside its own timed span.
    qtools::onMessageThread ([&] {
        // The last first, as a DAW closing a session does not promise any order.
        while (! instances.empty())
        {
            const auto start = qtools::Clock::now();
            instances.pop_back();
            millis.push_back (qtools::millisecondsBetween (start, qtools::Clock::now()));
        }
    });
}

// A state save and a load of each instance, timed one by one on the message thread.
void timeState (Instances& instances, std::vector<double>& saveMs, std::vector<double>& loadMs)
{
    qtools::onMessageThread ([&] {
        for (auto& instance : instances)
        {
            // The chunk just saved is loaded straight back into the same instance, so each load
            // uses a state that instance produced.
            juce::MemoryBlock state;
            auto start = qtools::Clock::now();
            instance->getStateInformation (state);
            saveMs.push_back (qtools::millisecondsBetween (start, qtools::Clock::now()));

            start = qtools::Clock::now();
            instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
            loadMs.push_back (qtools::millisecondsBetween (start, qtools::Clock::now()));
        }
    });
}

// The process's CPU time over `seconds`, as a share of one core, in percent.
double cpuShareOver (std::chrono::milliseconds duration)
{
    // For example, 0.05 s of CPU over 5 s of wall time gives 1.0 %. Wall time is measured rather
    // than taken from duration, so an overrunning sleep still gives the right share.
    const auto cpuStart = processCpuSeconds();
    const auto wallStart = qtools::Clock::now();
    std::this_thread::sleep_for (duration);
    const auto wall = qtools::millisecondsBetween (wallStart, qtools::Clock::now()) / 1000.0;
    return 100.0 * (processCpuSeconds() - cpuStart) / wall;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    // Compares names of up to 64 characters and returns the first match, or null when none
    // matches.
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}

// The engine stand-in, silent, counting what it receives.
class CountingEngine
{
public:
    // The constructor waits up to 5 s for the child's "listening on" line but does not fail if the
    // line never comes; callers check isRunning instead.
    CountingEngine (const juce::File& program, int receiveBuffer)
        : child ({ program.getFullPathName().toStdString(), "--mode", "silent", "--no-datagrams", "--rcvbuf", std::to_string (receiveBuffer) })
    {
        waitFor ("listening on", std::chrono::seconds (5));
    }

    bool isRunning() const { return child.isRunning(); }
    // Returns the whole line that contained "listening on", or "?" if no such line was read.
    std::string listeningLine() const { return find ("listening on").value_or ("?"); }

    std::optional<uint64_t> received()
    {
        // Only lines read after this request are searched, so an older count line is never taken
        // again. For example, "count: 1234" yields 1234, parsed from after the 7 characters of
        // "count: ". After 5 s with no answer, no value is returned.
        const auto before = child.lines.size();
        child.writeLine ("count");
        const auto deadline = qtools::Clock::now() + std::chrono::seconds (5);
        while (qtools::Clock::now() < deadline)
        {
            child.readSome (std::chrono::milliseconds (50));
            for (size_t i = before; i < child.lines.size(); ++i)
                if (const auto at = child.lines[i].find ("count: "); at != std::string::npos)
                    return std::stoull (child.lines[i].substr (at + 7));
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> find (const std::string& text) const
    {
        for (const auto& line : child.lines)
            if (line.find (text) != std::string::npos)
                return line;
        return std::nullopt;
    }

    void waitFor (const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = qtools::Clock::now() + limit;
        // Polls in 50 ms reads until some line so far contains the text or the limit passes.
        while (! find (text) && qtools::Clock::now() < deadline)
            child.readSome (std::chrono::milliseconds (50));
    }

    qtools::ChildProcess child;
};

// The 16 object values of the value flood, each moved between two normalised values that
// differ for every kind (float, switch, 3 and 5 choices).
const char* const kObjectValues[] = { "x", "y", "z", "x2", "y2", "z2", "layer level", "layer on", "width", "render mode", "reverb level", "reverb on", "curve pos", "space", "pair on", "spread" };
} // namespace

//==============================================================================
int runInstancesBench (const juce::File& quorvaneBundle, const juce::File& floorBundle, const juce::File& engineProgram, int seconds)
{
    const auto duration = std::chrono::milliseconds (seconds * 1000);

    // The floor first, alone in the process: what 128 instances cost the host without any work.
    BundleHost floorHost (floorBundle);
    std::vector<double> floorCreate, floorDestroy, floorSave, floorLoad;
    auto floors = createInstances (floorHost, kInstances, floorCreate);
    if (floors.size() != kInstances)
    {
        paragraph ("instances: could not create the floor's instances: " + floorHost.getError().toStdString());
        return 1;
    }
    // The floor's state is timed before its quiet wait and Quorvane's after its wait. Each idle
    // reading comes after a wait of kQuietMs.
    timeState (floors, floorSave, floorLoad);
    std::this_thread::sleep_for (std::chrono::milliseconds (kQuietMs));
    const double floorIdle = cpuShareOver (duration);
    // The floor's instances are all destroyed before Quorvane's are created, so the two sets are
    // never alive together.
    destroyInstances (floors, floorDestroy);

    BundleHost host (quorvaneBundle);
    std::vector<double> create, destroy, save, load;
    auto instances = createInstances (host, kInstances, create);
    if (instances.size() != kInstances)
    {
        paragraph ("instances: could not create 128 instances: " + host.getError().toStdString());
        return 1;
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (kQuietMs));
    timeState (instances, save, load);
    const double idle = cpuShareOver (duration);

    // Every object value of every instance changes every tick, as host automation: the host
    // moves them from its own thread and hands them over with each instance's next block.
    std::vector<std::vector<juce::AudioProcessorParameter*>> values;
    // Names an instance lacks are skipped, so an instance may carry fewer than 16 values, and
    // changesPerRound counts only the ones found.
    for (auto& instance : instances)
    {
        values.emplace_back();
        for (const auto* name : kObjectValues)
            if (auto* p = parameterNamed (*instance, name))
                values.back().push_back (p);
    }

    // These pointers do not own the instances. instances keeps ownership and outlives every
    // HostAudioThread made below.
    std::vector<juce::AudioPluginInstance*> raw;
    for (auto& instance : instances)
        raw.push_back (instance.get());

    // The flood, once with the engine's socket at the system's default receive buffer and once
    // with a larger one.
    struct Flood
    {
        std::string engineLine;
        uint64_t sent = 0, received = 0, lost = 0;
        // changesPerRound is reset each round, so it keeps the last round's count. rounds counts
        // every round started within the duration.
        int rounds = 0, changesPerRound = 0;
        double cpu = 0;
    };
    std::vector<Flood> floods;
    for (const int receiveBuffer : { 0, 1 << 20 })
    {
        CountingEngine engine (engineProgram, receiveBuffer);
        if (! engine.isRunning())
        {
            paragraph ("instances: could not start the engine stand-in");
            return 1;
        }

        Flood f;
        f.engineLine = engine.listeningLine();
        qtools::HostAudioThread audio (raw);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));

        // Baselines are taken after the 500 ms settle, so the counts cover only the flood and its
        // drain. A count that gets no answer reads as 0.
        const auto standInBefore = engine.received().value_or (0);
        auto before = qtools::udpCounters();
        const auto cpuStart = processCpuSeconds();
        const auto start = qtools::Clock::now();
        auto next = start;
        // Every found value is set to 0.75 on even rounds and 0.25 on odd ones, so every value
        // changes every round.
        for (; qtools::Clock::now() - start < duration; ++f.rounds)
        {
            const float normalised = f.rounds % 2 == 0 ? 0.75f : 0.25f;
            f.changesPerRound = 0;
            for (auto& parameters : values)
                for (auto* p : parameters)
                {
                    p->setValueNotifyingHost (normalised);
                    ++f.changesPerRound;
                }
            // Deadlines advance by 50 ms from start rather than from the end of each round's work,
            // so rounds do not drift. A round that overruns makes the next sleep return at once. A
            // 10 s run gives about 200 rounds.
            next += std::chrono::milliseconds (50);
            std::this_thread::sleep_until (next);
        }
        // CPU is measured over the flood alone, before the 500 ms drain below.
        f.cpu = 100.0 * (processCpuSeconds() - cpuStart) / (qtools::millisecondsBetween (start, qtools::Clock::now()) / 1000.0);
        // The last changes leave with the next ticks; then everything sent has arrived or is lost.
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        auto after = qtools::udpCounters();
        f.received = engine.received().value_or (0) - standInBefore;
        // These are differences of the counters keyed OutDatagrams and RcvbufErrors, taken before
        // the flood and after the drain.
        f.sent = after["OutDatagrams"] - before["OutDatagrams"];
        f.lost = after["RcvbufErrors"] - before["RcvbufErrors"];
        floods.push_back (f);
    }

    destroyInstances (instances, destroy);

    const qtools::Distribution c (create), fc (floorCreate), d (destroy), fd (floorDestroy), s (save), fs (floorSave), l (load), fl (floorLoad);

    heading ("4. 128 instances in one process");
    paragraph ("128 instances loaded through JUCE's VST3 hosting in one process, created one after the other on the message "
               "thread; the link's quiet period waited out. Idle: nothing changes and no audio runs, the process's CPU time (every "
               "thread: hub workers, the controller's tick, discovery, the host's own timers) over " +
               std::to_string (seconds) + " s, as a share of one core. The floor: 128 instances of the bare pass-through plug-in in the same process before, "
                                          "measured the same way (JUCE's VST3 hosting runs a 60 Hz timer per instance).");
    // The host's own cost of 128 instances (the floor) is the same whatever the plug-in; the goal
    // is the plug-in's share above it.
    const double own = idle - floorIdle;
    // For example, 5.20 % for Quorvane against 3.10 % for the floor leaves 2.10 %, which meets the
    // 3 % goal.
    summary ("4. 128 instances idle: the plug-in's CPU above the host's own, share of one core", fixed (own, 2) + " % (process " + fixed (idle, 2) + " %, of which the host's 128 instances of the floor plug-in " + fixed (floorIdle, 2) + " %)", "at most 3 %: " + verdict (own <= 3.0));
    table ({ "idle", "share of one core", "goal" },
           { { "Quorvane, 128 instances: the whole process", fixed (idle, 2) + " %", "" },
             { "floor, 128 instances: the whole process (the host's own cost)", fixed (floorIdle, 2) + " %", "" },
             { "Quorvane's own (difference)", fixed (own, 2) + " %", "at most 3 %: " + verdict (own <= 3.0) } });

    paragraph ("Value flood: an audio thread processes all 128 instances in 512-sample blocks at 48 kHz (the transport playing) while the "
               "host moves all 16 object values of every instance (x, y, z, x2, y2, z2, layer level, layer on, width, render mode, reverb "
               "level, reverb on, curve pos, space, pair on, spread) to a new value every 50 ms for " +
               std::to_string (seconds) + " s (" + std::to_string (floods.front().rounds) + " rounds of " + std::to_string (floods.front().changesPerRound) + " changes), "
                                                                                                                                                              "twice: with the engine stand-in's socket at the system's default receive buffer, and with SO_RCVBUF set to 1 MiB (which Linux doubles). "
                                                                                                                                                              "The stand-in only counts. Sent: the network namespace's UDP OutDatagrams over the flood (the plug-in's datagrams, and the few of "
                                                                                                                                                              "discovery); received: the stand-in's own count; lost to a full receive buffer: the namespace's RcvbufErrors. The tick's duration is "
                                                                                                                                                              "measured by quorvane-tickbench (below), which drives the same tick by hand.");
    std::vector<std::vector<std::string>> floodRows;
    for (const auto& f : floods)
        summary ("4. Value flood, 128 instances x 16 values every tick, stand-in " + f.engineLine.substr (f.engineLine.find ("receive buffer")),
                 std::to_string (f.received) + " of " + std::to_string (f.sent) + " datagrams received, " + std::to_string (f.lost) + " lost",
                 "none lost: " + verdict (f.lost == 0 && f.received >= f.sent));
    // The received share shows 0.00 % when nothing was sent, which avoids a division by zero.
    for (const auto& f : floods)
        floodRows.push_back ({ f.engineLine.substr (f.engineLine.find ("receive buffer")), std::to_string (f.sent), std::to_string (f.received), std::to_string (f.lost), fixed (f.sent > 0 ? 100.0 * static_cast<double> (f.received) / static_cast<double> (f.sent) : 0.0, 2) + " %", "none lost: " + verdict (f.lost == 0 && f.received >= f.sent), fixed (f.cpu, 1) + " %" });
    table ({ "stand-in socket", "datagrams sent", "received by the stand-in", "lost to a full buffer", "received against sent", "goal", "process CPU (audio thread included), share of one core" }, floodRows);

    heading ("7. Creating 128 instances, state save and load");
    paragraph ("Wall time per call on the message thread, as the host makes it; the floor is the bare pass-through plug-in. The first "
               "Quorvane instance also creates the engine link (its sockets and discovery). A state save and load is the host's "
               "getStateInformation and setStateInformation of the hosted instance (JUCE's hosting wraps the plug-in's chunk in XML).");
    // The ratio is Quorvane's median over the floor's; for example, 3.0 ms against 1.5 ms gives
    // 2.00.
    const auto row = [] (const std::string& what, const qtools::Distribution& q, const qtools::Distribution& f) {
        return std::vector<std::string> { what, spread (q, "ms", 3), fixed (q.worst(), 3) + " ms", spread (f, "ms", 3), fixed (q.median() / f.median(), 2) };
    };
    summary ("7. Create one of 128 instances", "median " + fixed (c.median(), 3) + " ms, against the floor's " + fixed (c.median() / fc.median(), 2), "none");
    summary ("7. State save / load of one instance", "median " + fixed (s.median(), 3) + " / " + fixed (l.median(), 3) + " ms", "none");
    table ({ "per instance", "Quorvane: median (p10 to p90)", "Quorvane: worst", "floor: median (p10 to p90)", "ratio of medians" },
           { row ("create", c, fc), row ("state save", s, fs), row ("state load", l, fl), row ("destroy", d, fd) });
    // The mean times 128 equals the sum over all 128 calls.
    table ({ "all 128", "Quorvane", "floor" },
           { { "create", fixed (c.mean() * kInstances, 0) + " ms", fixed (fc.mean() * kInstances, 0) + " ms" },
             { "destroy", fixed (d.mean() * kInstances, 0) + " ms", fixed (fd.mean() * kInstances, 0) + " ms" } });
    return 0;
}

//==============================================================================
int runReplyFloodBench (const juce::File& quorvaneBundle, int seconds)
{
    BundleHost host (quorvaneBundle);
    std::vector<double> create;
    auto instances = createInstances (host, kInstances, create);
    // engine sends from a loopback port the system picks. engineIn, on port 5341, collects what
    // the plug-in sends during the flood. A negative result means the bind failed.
    const int engine = qtools::bindLoopbackUdp (0);
    // The engine's receiving port: what the plug-in sends during the flood.
    const int engineIn = qtools::bindLoopbackUdp (5341);
    if (instances.size() != kInstances || engine < 0 || engineIn < 0)
    {
        paragraph ("reply flood: could not create 128 instances or bind the engine's socket");
        return 1;
    }

    // Which instance stands for which object, and its "x" as the host sees it.
    struct Watched final : public juce::AudioProcessorParameter::Listener
    {
        juce::AudioProcessorParameter* x = nullptr;
        std::atomic<uint64_t> changes { 0 };
        void parameterValueChanged (int, float) override { ++changes; }
        void parameterGestureChanged (int, bool) override {}
    };
    // Each instance gets a listener that counts every change of its "x". The Watched objects live
    // in this vector until after the listeners are removed.
    std::vector<std::unique_ptr<Watched>> watched;
    std::map<int, Watched*> byObject;
    qtools::onMessageThread ([&] {
        for (auto& instance : instances)
        {
            // Done on the message thread, together with adding the listeners.
            instance->prepareToPlay (48000.0, 512); // a DAW activates what it has set up
            auto w = std::make_unique<Watched>();
            w->x = parameterNamed (*instance, "x");
            auto* number = parameterNamed (*instance, "object number");
            w->x->addListener (w.get());
            // The object number is read from the parameter's text; for example, "7" gives 7. When
            // two instances report the same number, byObject keeps the later one.
            byObject[juce::roundToInt (number->getText (number->getValue(), 16).getFloatValue())] = w.get();
            watched.push_back (std::move (w));
        }
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (kQuietMs));
    // The idle reading covers the same instances just before the flood, over 5 s.
    const double idle = cpuShareOver (std::chrono::milliseconds (5000));

    // Object 1's replies are timed: the round's send time, and when the host saw its value.
    constexpr int kTracked = 250;
    // A ring of the last 250 rounds' send times, stored as clock ticks. The slots are atomic
    // because the sender writes them while a listener may read them on another thread. A slot is
    // reused every 250 rounds, which is 2.5 s at 10 ms a round.
    std::array<std::atomic<int64_t>, kTracked> sentAt {};
    std::mutex latencyMutex;
    std::vector<std::pair<double, double>> latencies; // (seconds into the flood, ms)
    const auto floodStart = qtools::Clock::now();
    // Reads the parameter's current value rather than the value passed to the callback.
    struct Tracker final : public juce::AudioProcessorParameter::Listener
    {
        std::function<void (float)> onValue;
        juce::AudioProcessorParameter* x = nullptr;
        void parameterValueChanged (int, float) override { onValue (x->getValue()); }
        void parameterGestureChanged (int, bool) override {}
    } tracker;
    // Object 1 is timed when some instance carries it; otherwise the first instance's "x" is
    // timed.
    tracker.x = byObject.count (1) > 0 ? byObject[1]->x : watched.front()->x;
    tracker.onValue = [&] (float x) {
        const auto now = qtools::Clock::now();
        // Inverts the sender's x = 0.1 + 0.003 * k; for example, 0.106 gives k = 2. Values outside
        // 0 to 249, such as the value before the flood, are dropped. A reused slot gives the send
        // time of the latest round written to it.
        const int round = juce::roundToInt ((x - 0.1f) / 0.003f);
        if (round < 0 || round >= kTracked)
            return;
        const auto sent = qtools::Clock::time_point (qtools::Clock::duration (sentAt[(size_t) round].load()));
        // The lock keeps the listener's appends apart from the read of the list at the end.
        const std::scoped_lock lock (latencyMutex);
        latencies.emplace_back (qtools::millisecondsBetween (floodStart, sent) / 1000.0, qtools::millisecondsBetween (sent, now));
    };
    qtools::onMessageThread ([&] { tracker.x->addListener (&tracker); });

    // Changes made during setup are subtracted later, so only changes caused by the flood are
    // counted.
    uint64_t changesBefore = 0;
    for (auto& w : watched)
        changesBefore += w->changes.load();

    // 128 positions every 10 ms from the engine's address, each round with new values.
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (5342);
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    auto countersBefore = qtools::udpCounters();
    const auto cpuStart = processCpuSeconds();
    const auto senderCpuStart = threadCpuSeconds();
    int rounds = 0;
    auto next = floodStart;
    for (; qtools::Clock::now() - floodStart < std::chrono::seconds (seconds); ++rounds)
    {
        // Three steps of the parameter's grid apart: a value within one step is no change.
        const float x = 0.1f + 0.003f * static_cast<float> (rounds % kTracked);
        uint32_t bits = 0;
        std::memcpy (&bits, &x, sizeof (bits));
        // The time is stored before any of the round's datagrams is sent, so each latency includes
        // the time to send all 128.
        sentAt[(size_t) (rounds % kTracked)] = qtools::Clock::now().time_since_epoch().count();
        for (int object = 1; object <= kInstances; ++object)
        {
            // Builds an OSC-style message. The address is zero-padded to a multiple of 4 with at
            // least one zero byte; for example, object 17's 25 characters become 28. Next come
            // ",fff" and its padding in 8 bytes, then three 32-bit floats, 20 bytes after the
            // address in all.
            char address[32] = {};
            std::snprintf (address, sizeof (address), "/qv/plugin/obj/pos/xyz/%d", object);
            uint8_t datagram[64] = {};
            const size_t addressLength = (std::strlen (address) / 4 + 1) * 4;
            std::memcpy (datagram, address, std::strlen (address));
            std::memcpy (datagram + addressLength, ",fff", 4);
            const uint32_t values[3] = { bits, 0x3f000000u, 0x3f000000u }; // x, 0.5, 0.5
            // Writes each value most significant byte first: b = 0 takes bits 24 to 31.
            for (size_t k = 0; k < 3; ++k)
                for (size_t b = 0; b < 4; ++b)
                    datagram[addressLength + 8 + 4 * k + b] = static_cast<uint8_t> (values[k] >> (24 - 8 * b));
            ::sendto (engine, datagram, addressLength + 20, 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
        }
        // Paced like the value flood, by fixed 10 ms deadlines from floodStart.
        next += std::chrono::milliseconds (10);
        std::this_thread::sleep_until (next);
    }
    const auto floodEnd = qtools::Clock::now();
    const double senderCpu = threadCpuSeconds() - senderCpuStart;

    // Everything sent is either decoded by now or never will be: wait until the count stops.
    uint64_t changes = 0;
    auto settled = floodEnd;
    // last starts at ~0ull so that the first reading counts as movement. The loop ends when every
    // expected change has arrived, or 5 s after the last send. settled is the last time the count
    // moved, so when changes are still short it marks when they stopped.
    for (uint64_t last = ~0ull; qtools::Clock::now() - floodEnd < std::chrono::seconds (5);)
    {
        changes = 0;
        for (auto& w : watched)
            changes += w->changes.load();
        changes -= changesBefore;
        if (changes == static_cast<uint64_t> (rounds) * kInstances)
        {
            settled = qtools::Clock::now();
            break;
        }
        if (changes != last)
            settled = qtools::Clock::now();
        last = changes;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    auto countersAfter = qtools::udpCounters();
    const auto lostAtReceiver = countersAfter["RcvbufErrors"] - countersBefore["RcvbufErrors"];
    const double wall = qtools::millisecondsBetween (floodStart, floodEnd) / 1000.0;
    // The sender thread's CPU is removed from the process's. The process reading is taken after
    // the settle, while wall covers only the flood. For example, 0.9 s less 0.3 s over 6 s gives
    // 10 %.
    const double floodCpu = 100.0 * (processCpuSeconds() - cpuStart - senderCpu) / wall;

    // The listeners come off on the message thread before the instances are destroyed.
    qtools::onMessageThread ([&] {
        tracker.x->removeListener (&tracker);
        for (auto& w : watched)
            w->x->removeListener (w.get());
    });
    std::vector<double> unused;
    destroyInstances (instances, unused);
    ::close (engine);

    // Only pings and state requests may go out; a position would be a reply sent back.
    std::map<std::string, int> sentBack;
    uint8_t datagram[512];
    // MSG_DONTWAIT reads only what is already queued, and the first empty read ends the loop. A
    // datagram longer than 512 bytes is cut to 512.
    for (ssize_t n; (n = ::recv (engineIn, datagram, sizeof (datagram), MSG_DONTWAIT)) >= 0;)
    {
        // The address with its object number as "N".
        auto address = std::string (reinterpret_cast<const char*> (datagram), ::strnlen (reinterpret_cast<const char*> (datagram), static_cast<size_t> (n)));
        // For example, "/qv/plugin/obj/pos/xyz/17" becomes "/qv/plugin/obj/pos/xyz/N". An address
        // whose last segment does not start with a digit is kept whole.
        if (const auto cut = address.find_last_of ('/'); cut != std::string::npos && cut + 1 < address.size() && std::isdigit (static_cast<unsigned char> (address[cut + 1])))
            address = address.substr (0, cut + 1) + "N";
        ++sentBack[address];
    }
    ::close (engineIn);
    std::string sentBackText;
    int positionsSentBack = 0;
    for (const auto& [address, count] : sentBack)
    {
        // Any address starting with /qv/plugin/obj/pos/ counts as a position sent back. sentBack
        // is a std::map, so the text lists addresses in sorted order.
        if (address.rfind ("/qv/plugin/obj/pos/", 0) == 0)
            positionsSentBack += count;
        sentBackText += (sentBackText.empty() ? "" : ", ") + address + " " + std::to_string (count);
    }

    std::vector<double> firstSecond, lastSecond, all;
    {
        const std::scoped_lock lock (latencyMutex);
        // when is the round's send time in seconds into the flood. Under 1 s goes to the first
        // second, from seconds - 1 on goes to the last second, and every sample goes to all.
        for (const auto& [when, ms] : latencies)
        {
            all.push_back (ms);
            if (when < 1.0)
                firstSecond.push_back (ms);
            if (when >= seconds - 1.0)
                lastSecond.push_back (ms);
        }
    }
    const qtools::Distribution a (all), f (firstSecond), l (lastSecond);
    const uint64_t expected = static_cast<uint64_t> (rounds) * kInstances;

    heading ("5. Reply flood");
    paragraph ("128 instances (objects 1 to 128), no audio. A socket bound to 127.0.0.1, the targeted engine, sends a position reply "
               "for every object every 10 ms for " +
               std::to_string (seconds) + " s (" + std::to_string (rounds) + " rounds, 12,800 replies a second), each round with a new x. "
                                                                             "Decoded: the host's listeners on every instance's \"x\" count the changes that reached the host parameter. Backlog: "
                                                                             "the time from sending object 1's reply to the host's hearing of its value, in the flood's first and last second; "
                                                                             "a growing backlog would show as a growing time. CPU: the process's CPU time during the flood, less the sending "
                                                                             "thread's own, as a share of one core; idle before the flood for comparison.");
    // The backlog verdict allows the last second's median to be at most twice the first second's,
    // with a floor of 0.5 ms. For example, a first median of 0.2 ms allows 1.0 ms, and 1.5 ms
    // allows 3.0 ms.
    summary ("5. Reply flood, 128 objects x 100 Hz",
             std::to_string (changes) + " of " + std::to_string (expected) + " reached the host parameter; " + std::to_string (positionsSentBack) + " values the host handed back late sent to the engine; " + std::to_string (lostAtReceiver) + " lost at the receiver; median latency first / last second " + fixed (f.median(), 2) + " / " + fixed (l.median(), 2) + " ms; CPU " + fixed (floodCpu, 1) + " % of one core",
             "all decoded: " + verdict (changes == expected && lostAtReceiver == 0) + (changes == expected ? std::string() : " (the host's late echoes, section 5)") + "; no growing backlog: " + verdict (l.median() <= 2.0 * std::max (f.median(), 0.5)));
    table ({ "reply flood", "value" },
           { { "replies sent", std::to_string (expected) },
             { "lost to the plug-in's full receive buffer (RcvbufErrors)", std::to_string (lostAtReceiver) },
             { "positions the plug-in sent back to the engine (an echo)", std::to_string (positionsSentBack) },
             { "what the plug-in sent to the engine's port during the flood and until the instances went", sentBackText.empty() ? std::string ("nothing") : sentBackText },
             { "written into the host parameters", std::to_string (changes) + " (" + fixed (expected > 0 ? 100.0 * static_cast<double> (changes) / static_cast<double> (expected) : 0.0, 2) + " %)" },
             { "reply to host parameter, whole flood: median (p10 to p90), p99, worst", spread (a, "ms", 2) + ", " + fixed (a.at (0.99), 2) + " ms, " + fixed (a.worst(), 2) + " ms" },
             { "first second: median, p99", fixed (f.median(), 2) + " ms, " + fixed (f.at (0.99), 2) + " ms" },
             { "last second: median, p99", fixed (l.median(), 2) + " ms, " + fixed (l.at (0.99), 2) + " ms" },
             { "from the last send until every reply was in the host", fixed (qtools::millisecondsBetween (floodEnd, settled), 1) + " ms" },
             { "CPU during the flood, less the sender", fixed (floodCpu, 1) + " % of one core" },
             { "CPU idle, same instances", fixed (idle, 2) + " % of one core" } });
    paragraph (std::string (lostAtReceiver == 0 ? "Every reply was read (none lost at the receiver). " : "") + "A position sent back, and about ten replies short for each, come from the host, not from the decoder: the plug-in reports each "
                                                                                                               "engine value to the host (performEdit) from its own message thread, which on Linux without an open editor is not the "
                                                                                                               "host's; JUCE's VST3 hosting then hands the value back to the plug-in's controller later, from its own 60 Hz "
                                                                                                               "dispatcher. When a newer reply has arrived meanwhile, that late value is older than the parameter's, and the plug-in "
                                                                                                               "takes it as the host's automation, which it sends to the engine as it sends every host change; it then ignores that "
                                                                                                               "object's position replies while its own change is pending and for the tick after it is sent (up to 100 ms, ten "
                                                                                                               "replies at 100 Hz), since the instance's own change wins over the engine's report of the old value. A host that "
                                                                                                               "echoes performEdit late does the same in a DAW.");
    return 0;
}
} // namespace bench
