#include "Benches.h"
#include "Report.h"

#include "BundleHost.h"
#include "HostMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

namespace bench
{
namespace
{
constexpr int kPlugInPort = 5342;
constexpr int kFloorPort = 6342;

// An OSC message with one float, as the engine sends it.
std::vector<uint8_t> oscFloat (const std::string& address, float value)
{
    std::vector<uint8_t> bytes (address.begin(), address.end());
    bytes.resize ((address.size() / 4 + 1) * 4, 0);
    for (const char c : { ',', 'f', '\0', '\0' })
        bytes.push_back (static_cast<uint8_t> (c));
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back (static_cast<uint8_t> (bits >> shift));
    return bytes;
}

void sendTo (int fd, int port, const std::vector<uint8_t>& bytes)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (static_cast<uint16_t> (port));
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
}

// Waits for one value to arrive, as the message thread reports it.
class Arrival
{
public:
    void expect (float value)
    {
        const std::scoped_lock lock (mutex);
        expected = value;
        arrivedAt.reset();
    }

    void report (float value)
    {
        const auto now = qtools::Clock::now();
        {
            const std::scoped_lock lock (mutex);
            if (arrivedAt || std::abs (value - expected) > 1e-4f)
                return;
            arrivedAt = now;
        }
        arrived.notify_all();
    }

    std::optional<qtools::Clock::time_point> wait (std::chrono::milliseconds limit)
    {
        std::unique_lock lock (mutex);
        arrived.wait_for (lock, limit, [this] { return arrivedAt.has_value(); });
        return arrivedAt;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    float expected = -1;
    std::optional<qtools::Clock::time_point> arrivedAt;
};

// The host's view of a parameter: it hears the plug-in's changes as a DAW does.
class HostParameterWatch final : public juce::AudioProcessorParameter::Listener
{
public:
    HostParameterWatch (juce::AudioProcessorParameter& p, Arrival& a)
        : parameter (p)
        , arrival (a)
    {
        parameter.addListener (this);
    }
    ~HostParameterWatch() override { parameter.removeListener (this); }

    void parameterValueChanged (int, float) override
    {
        // "width" runs from 0 to 2 on a linear range.
        arrival.report (parameter.getValue() * 2.0f);
    }
    void parameterGestureChanged (int, bool) override {}

private:
    juce::AudioProcessorParameter& parameter;
    Arrival& arrival;
};

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}
} // namespace

//==============================================================================
int runChangeLatencyBench (const juce::File& bundle, int changes)
{
    const int engine = qtools::bindLoopbackUdp (5341);
    BundleHost host (bundle);
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    qtools::onMessageThread ([&] { plugin = host.createInstance(); });
    if (engine < 0 || plugin == nullptr)
    {
        paragraph ("change latency: could not bind the engine's port or load the plug-in");
        return 1;
    }

    struct Run
    {
        int blockSize;
        qtools::Distribution fromHost, fromBlock;
    };
    std::vector<Run> runs;
    std::this_thread::sleep_for (std::chrono::milliseconds (2800)); // the link's quiet period
    for (const int blockSize : { 512, 128 })
    {
        std::vector<qtools::ChangeLatency> latencies;
        {
            qtools::HostAudioThread audio ({ plugin.get() }, 48000.0, blockSize);
            std::this_thread::sleep_for (std::chrono::milliseconds (200));
            latencies = qtools::measureChangeLatency (*plugin, audio, engine, changes);
        }
        std::vector<double> fromHost, fromBlock;
        for (const auto& l : latencies)
        {
            fromHost.push_back (l.hostToDatagramMs);
            fromBlock.push_back (l.blockToDatagramMs);
        }
        runs.push_back ({ blockSize, qtools::Distribution (fromHost), qtools::Distribution (fromBlock) });
    }
    qtools::onMessageThread ([&] { plugin.reset(); });
    ::close (engine);

    heading ("2. Host change to datagram at the engine");
    paragraph ("One instance, the audio thread running 512-sample blocks (10.7 ms), then 128-sample blocks (2.7 ms), at 48 kHz with the "
               "transport playing. The host moves \"width\" " +
               std::to_string (changes) + " times for each block size, at random points of the 50 ms tick (pauses of 60 to 100 ms); the engine's "
                                          "socket, in the same process so that both ends read one clock, times the datagram that carries each value. "
                                          "While the transport plays, JUCE's VST3 hosting hands automation to the plug-in with its next audio block, "
                                          "so the host's figure includes up to one block; the plug-in's own part starts with that block. "
                                          "The floor that the design sets is the change hub's 10 ms pass plus the 50 ms send tick: at most 60 ms, "
                                          "30 ms on average with both uniformly distributed, plus the host's block for the host's figure.");

    std::vector<std::vector<std::string>> rows;
    const auto goal = [] (const qtools::Distribution& d) {
        return "median at most 35 ms: " + verdict (d.median() <= 35.0) + "; p99 at most 62 ms: " + verdict (d.at (0.99) <= 62.0);
    };
    for (const auto& r : runs)
    {
        const auto block = std::to_string (r.blockSize) + "-sample blocks";
        for (const auto& [what, d] : { std::pair { "the host's change", &r.fromHost }, std::pair { "the block that handed it over", &r.fromBlock } })
        {
            rows.push_back ({ block, what, std::to_string (d->size()) + " of " + std::to_string (changes), fixed (d->median()), fixed (d->at (0.99)), fixed (d->worst()), fixed (d->best()), goal (*d) });
            summary ("2. Host change to datagram, " + block + ", from " + what, "median " + fixed (d->median()) + " ms, p99 " + fixed (d->at (0.99)) + " ms, worst " + fixed (d->worst()) + " ms", goal (*d));
        }
    }
    table ({ "host", "from", "changes seen", "median ms", "p99 ms", "worst ms", "best ms", "goal" }, rows);
    return runs.front().fromHost.empty() ? 1 : 0;
}

//==============================================================================
int runReplyLatencyBench (const juce::File& bundle, int replies)
{
    BundleHost host (bundle);
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    qtools::onMessageThread ([&] { plugin = host.createInstance(); });
    auto* width = plugin != nullptr ? parameterNamed (*plugin, "width") : nullptr;

    // The engine's socket: replies must come from the targeted address, 127.0.0.1.
    const int engine = qtools::bindLoopbackUdp (0);
    // The floor: a bare socket read by a thread that hands each datagram to the message thread.
    const int floorSocket = qtools::bindLoopbackUdp (kFloorPort);
    // The engine's receiving port: a reply must never come back from the plug-in.
    const int engineIn = qtools::bindLoopbackUdp (5341);
    if (width == nullptr || engine < 0 || floorSocket < 0 || engineIn < 0)
    {
        paragraph ("reply latency: could not load the plug-in or bind the sockets");
        return 1;
    }

    Arrival arrival;
    std::vector<double> plugInMs, floorMs;
    {
        qtools::HostAudioThread audio ({ plugin.get() });
        HostParameterWatch watch (*width, arrival);

        std::atomic<bool> floorRunning { true };
        std::thread floorReader ([&] {
            uint8_t buffer[512];
            while (floorRunning)
            {
                pollfd p { floorSocket, POLLIN, 0 };
                if (::poll (&p, 1, 20) <= 0)
                    continue;
                const auto n = ::recv (floorSocket, buffer, sizeof (buffer), MSG_DONTWAIT);
                if (n != 40)
                    continue;
                const uint32_t bits = (uint32_t (buffer[36]) << 24) | (uint32_t (buffer[37]) << 16) | (uint32_t (buffer[38]) << 8) | buffer[39];
                float value = 0;
                std::memcpy (&value, &bits, sizeof (value));
                juce::MessageManager::callAsync ([&arrival, value] { arrival.report (value); });
            }
        });

        std::this_thread::sleep_for (std::chrono::milliseconds (2800));
        juce::Random random (11);

        for (int i = 0; i < replies; ++i)
        {
            // Values on the parameter's 0.001 grid, three steps apart: the parameter takes a value
            // within one step of its own as no change.
            const float value = 0.2f + 0.003f * static_cast<float> (i % 500);
            const auto bytes = oscFloat ("/qv/plugin/obj/render/width/1", value);

            for (const bool toFloor : { i % 2 == 0, i % 2 != 0 })
            {
                arrival.expect (value);
                const auto sentAt = qtools::Clock::now();
                sendTo (toFloor ? floorSocket : engine, toFloor ? kFloorPort : kPlugInPort, bytes);
                if (const auto at = arrival.wait (std::chrono::milliseconds (200)))
                    (toFloor ? floorMs : plugInMs).push_back (qtools::millisecondsBetween (sentAt, *at));
                std::this_thread::sleep_for (std::chrono::milliseconds (3 + random.nextInt (20)));
            }
        }

        floorRunning = false;
        floorReader.join();
    }
    qtools::onMessageThread ([&] { plugin.reset(); });
    ::close (engine);
    ::close (floorSocket);

    int echoes = 0;
    uint8_t datagram[512];
    for (ssize_t n; (n = ::recv (engineIn, datagram, sizeof (datagram), MSG_DONTWAIT)) >= 0;)
        if (n >= 28 && std::memcmp (datagram, "/qv/plugin/obj/render/width", 27) == 0)
            ++echoes;
    ::close (engineIn);

    const qtools::Distribution p (plugInMs), f (floorMs);
    heading ("3. Engine reply to host parameter");
    paragraph ("One instance with the audio thread running. A socket bound to 127.0.0.1 (the targeted engine) sends \"/qv/plugin/obj/render/width/1\" "
               "with a new value; the time runs until the host's listener on the hosted \"width\" parameter hears the value: the plug-in's "
               "receiver thread hands the reply to the plug-in's message thread (on Linux, without an open editor, JUCE in the plug-in runs a "
               "message thread of its own), where the decoder writes the parameter and JUCE's VST3 wrapper reports it to the host, whose "
               "listener hears it on that thread. The floor, interleaved reply by reply: the same datagram to a bare socket whose reading "
               "thread hands the value to the host's message thread: the same two hops between threads. " +
               std::to_string (plugInMs.size()) + " of " + std::to_string (replies) + " replies arrived at the host; the plug-in sent " + std::to_string (echoes) + " width messages back to the engine's port (an echo would show here).");
    summary ("3. Engine reply to host parameter (" + std::to_string (p.size()) + " replies)", "median " + fixed (p.median(), 3) + " ms, p99 " + fixed (p.at (0.99), 3) + " ms (floor's p99 " + fixed (f.at (0.99), 3) + " ms)", "p99 at most 2 ms: " + verdict (p.at (0.99) <= 2.0));
    table ({ "path", "median ms", "p99 ms", "worst ms", "p99 against the floor's", "goal" },
           { { "reply into the host parameter", fixed (p.median(), 3), fixed (p.at (0.99), 3), fixed (p.worst(), 3), fixed (p.at (0.99) / f.at (0.99), 2), "p99 at most 2 ms: " + verdict (p.at (0.99) <= 2.0) },
             { "floor: datagram to the message thread", fixed (f.median(), 3), fixed (f.at (0.99), 3), fixed (f.worst(), 3), "1.00", "" } });
    return plugInMs.empty() ? 1 : 0;
}
} // namespace bench
