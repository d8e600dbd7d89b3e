/*
 * Measures a plug-in's UDP link to an engine over loopback in three benches: how long a host
 * parameter change takes to reach the engine's port as a datagram, how long an engine reply takes
 * to reach a host parameter listener, and whether engine values still arrive while other threads
 * flood the plug-in's port. Each bench loads the bundle through BundleHost on the message thread,
 * binds loopback sockets, gathers timings or losses, destroys the plug-in on the message thread
 * again and writes its results through heading, paragraph, table and summary. oscFloat and sendTo
 * build and send the engine's one-float messages. Arrival lets a waiting thread meet the message
 * thread that hears a value, and Flooder supplies the load. A bench returns 1 when it cannot set
 * up or saw no result.
 */
#include "Benches.h"
#include "Report.h"

#include "BundleHost.h"
#include "HostMeasures.h"
#include "UdpCounters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

namespace bench
{
namespace
{
// The plug-in's listening port: engine replies and flooders send here, and plugInReceiveBuffer
// looks for a datagram socket bound to it.
constexpr int kPlugInPort = 5342;
// Port of the floor socket in the reply bench, apart from any port the plug-in uses, so the floor
// path holds only the thread hops.
constexpr int kFloorPort = 6342;

// An OSC message with one float, as the engine sends it.
std::vector<uint8_t> oscFloat (const std::string& address, float value)
{
    // The address is padded with NULs up to the next multiple of four above its length, so at
    // least one NUL always ends it: the 29 characters of "/qv/plugin/obj/render/width/1" become 32
    // bytes, and a 28-character address would also become 32.
    std::vector<uint8_t> bytes (address.begin(), address.end());
    bytes.resize ((address.size() / 4 + 1) * 4, 0);
    // The type tag ",f" with its two padding NULs fills exactly four bytes.
    for (const char c : { ',', 'f', '\0', '\0' })
        bytes.push_back (static_cast<uint8_t> (c));
    // The float's bit pattern is copied out and written most significant byte first, as OSC's
    // big-endian encoding needs. The width/1 message comes to 32 + 4 + 4 = 40 bytes, the size the
    // floor reader accepts.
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
    // Must run before the datagram is sent, so that a report arriving quickly is matched against
    // the new value and not the previous one.
    void expect (float value)
    {
        const std::scoped_lock lock (mutex);
        expected = value;
        arrivedAt.reset();
    }

    // The time is taken before the lock, so waiting for the mutex does not add to the measured
    // latency. Only the first report within 1e-4 of the expected value counts; repeats and other
    // values are ignored.
    void report (float value)
    {
        const auto now = qtools::Clock::now();
        {
            const std::scoped_lock lock (mutex);
            if (arrivedAt || std::abs (value - expected) > 1e-4f)
                return;
            arrivedAt = now;
        }
        // Notifies after the lock is released, so the woken waiter does not block on the mutex at
        // once.
        arrived.notify_all();
    }

    // Returns an empty optional when nothing matching arrives within `limit`; the predicate also
    // covers spurious wake-ups.
    std::optional<qtools::Clock::time_point> wait (std::chrono::milliseconds limit)
    {
        std::unique_lock lock (mutex);
        arrived.wait_for (lock, limit, [this] { return arrivedAt.has_value(); });
        return arrivedAt;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    // Starts at -1, a value no bench sends, so no report matches before the first expect.
    float expected = -1;
    std::optional<qtools::Clock::time_point> arrivedAt;
};

// The host's view of a parameter: it hears the plug-in's changes as a DAW does.
class HostParameterWatch final : public juce::AudioProcessorParameter::Listener
{
public:
    // Registers itself for the parameter's lifetime; the watch must be destroyed before the
    // parameter's plug-in, which the reply bench ensures by scoping it inside the audio block.
    HostParameterWatch (juce::AudioProcessorParameter& p, Arrival& a)
        : parameter (p)
        , arrival (a)
    {
        parameter.addListener (this);
    }
    ~HostParameterWatch() override { parameter.removeListener (this); }

    // The callback's index and value are ignored; the parameter is read again. A normalised value
    // of 0.35 reports 0.7, the plain value the engine sent.
    void parameterValueChanged (int, float) override
    {
        // "width" runs from 0 to 2 on a linear range.
        arrival.report (parameter.getValue() * 2.0f);
    }
    // Gestures carry no value to time.
    void parameterGestureChanged (int, bool) override {}

private:
    juce::AudioProcessorParameter& parameter;
    Arrival& arrival;
};

// Linear search comparing names truncated to 64 characters; returns the first match, or nullptr
// when no parameter has that name.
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
    // The engine's receiving port 5341; measureChangeLatency reads the plug-in's datagrams from
    // this descriptor.
    const int engine = qtools::bindLoopbackUdp (5341);
    BundleHost host (bundle);
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    // The instance is created on the message thread and destroyed there again at the end.
    qtools::onMessageThread ([&] { plugin = host.createInstance(); });
    if (engine < 0 || plugin == nullptr)
    {
        paragraph ("change latency: could not bind the engine's port or load the plug-in");
        return 1;
    }

    // One result per block size: latency counted from the host's change and from the audio block
    // that handed it over.
    struct Run
    {
        int blockSize;
        qtools::Distribution fromHost, fromBlock;
    };
    std::vector<Run> runs;
    std::this_thread::sleep_for (std::chrono::milliseconds (2800)); // the link's quiet period
    // The 512-sample run comes first; the return value looks only at that run.
    for (const int blockSize : { 512, 128 })
    {
        std::vector<qtools::ChangeLatency> latencies;
        {
            // The audio thread lives only in this block, so it stops before the next block size
            // starts. A 512-sample block at 48 kHz lasts 10.7 ms, a 128-sample block 2.7 ms.
            qtools::HostAudioThread audio ({ plugin.get() }, 48000.0, blockSize);
            // 200 ms for the audio thread to settle before the first change.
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
    // The plug-in is destroyed on the message thread before its socket's peer is closed.
    qtools::onMessageThread ([&] { plugin.reset(); });
    ::close (engine);

    heading ("2. Host change to datagram at the engine");
    paragraph ("One instance, the audio thread running 512-sample blocks (10.7 ms), then 128-sample blocks (2.7 ms), at 48 kHz with the "
               "transport playing. The host moves \"width\" " +
               std::to_string (changes) + " times for each block size, at random points of the 50 ms tick (pauses of 60 to 100 ms); the engine's "
                                          "socket, in the same process so that both ends read one clock, times the datagram that carries each value. "
                                          "While the transport plays, JUCE's VST3 hosting hands automation to the plug-in with its next audio block, "
                                          "so the host's figure includes up to one block; the plug-in's own part starts with that block. "
                                          "The floor is set by the change hub's 10 ms pass and the 50 ms send tick, which a change waits for in turn: at most 60 ms, "
                                          "30 ms on average with both uniformly distributed, plus the host's block for the host's figure.");

    std::vector<std::vector<std::string>> rows;
    // The thresholds sit just above the 30 ms average and 60 ms ceiling that the paragraph derives
    // from the 10 ms pass and the 50 ms tick.
    const auto goal = [] (const qtools::Distribution& d) {
        return "median at most 35 ms: " + verdict (d.median() <= 35.0) + "; p99 at most 62 ms: " + verdict (d.at (0.99) <= 62.0);
    };
    for (const auto& r : runs)
    {
        const auto block = std::to_string (r.blockSize) + "-sample blocks";
        // Each block size gives two rows, so there are four rows in all; the distributions are
        // held by pointer.
        for (const auto& [what, d] : { std::pair { "the host's change", &r.fromHost }, std::pair { "the block that handed it over", &r.fromBlock } })
        {
            // "changes seen" counts only changes that produced a measured datagram out of the
            // `changes` requested.
            rows.push_back ({ block, what, std::to_string (d->size()) + " of " + std::to_string (changes), fixed (d->median()), fixed (d->at (0.99)), fixed (d->worst()), fixed (d->best()), goal (*d) });
            summary ("2. Host change to datagram, " + block + ", from " + what, "median " + fixed (d->median()) + " ms, p99 " + fixed (d->at (0.99)) + " ms, worst " + fixed (d->worst()) + " ms", goal (*d));
        }
    }
    table ({ "host", "from", "changes seen", "median ms", "p99 ms", "worst ms", "best ms", "goal" }, rows);
    // Fails only when the 512-sample run saw no change at all.
    return runs.front().fromHost.empty() ? 1 : 0;
}

//==============================================================================
int runReplyLatencyBench (const juce::File& bundle, int replies)
{
    BundleHost host (bundle);
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    qtools::onMessageThread ([&] { plugin = host.createInstance(); });
    // The parameter lookup is skipped when the bundle failed to load.
    auto* width = plugin != nullptr ? parameterNamed (*plugin, "width") : nullptr;

    // The engine's socket: replies must come from the targeted address, 127.0.0.1.
    const int engine = qtools::bindLoopbackUdp (0);
    // The floor: a bare socket read by a thread that hands each datagram to the message thread.
    const int floorSocket = qtools::bindLoopbackUdp (kFloorPort);
    // The engine's receiving port: a reply must never come back from the plug-in.
    const int engineIn = qtools::bindLoopbackUdp (5341);
    // Any failed socket or a missing "width" parameter ends the bench before threads start.
    if (width == nullptr || engine < 0 || floorSocket < 0 || engineIn < 0)
    {
        paragraph ("reply latency: could not load the plug-in or bind the sockets");
        return 1;
    }

    Arrival arrival;
    std::vector<double> plugInMs, floorMs;
    {
        // The audio thread keeps the plug-in processing while replies come in; it is stopped after
        // the floor reader is joined and the watch is removed.
        qtools::HostAudioThread audio ({ plugin.get() });
        HostParameterWatch watch (*width, arrival);

        // Cleared by the sending thread once all replies are done; the reader polls it.
        std::atomic<bool> floorRunning { true };
        std::thread floorReader ([&] {
            uint8_t buffer[512];
            while (floorRunning)
            {
                // The 20 ms poll timeout lets the loop see floorRunning go false within about 20
                // ms, so join does not hang.
                pollfd p { floorSocket, POLLIN, 0 };
                if (::poll (&p, 1, 20) <= 0)
                    continue;
                const auto n = ::recv (floorSocket, buffer, sizeof (buffer), MSG_DONTWAIT);
                // Only 40-byte datagrams, the size of the width/1 message, are decoded; anything
                // else is skipped.
                if (n != 40)
                    continue;
                // Reassembles the big-endian float from its last four bytes, the reverse of
                // oscFloat.
                const uint32_t bits = (uint32_t (buffer[36]) << 24) | (uint32_t (buffer[37]) << 16) | (uint32_t (buffer[38]) << 8) | buffer[39];
                float value = 0;
                std::memcpy (&value, &bits, sizeof (value));
                // Handing the value to the host's message thread gives the floor the same two
                // thread hops as the plug-in path. `arrival` outlives the queued call because it
                // is declared outside this block.
                juce::MessageManager::callAsync ([&arrival, value] { arrival.report (value); });
            }
        });

        // The same quiet period as the change bench before the first reply.
        std::this_thread::sleep_for (std::chrono::milliseconds (2800));
        // A fixed seed makes the pauses repeat from run to run.
        juce::Random random (11);

        for (int i = 0; i < replies; ++i)
        {
            // Values on the parameter's 0.001 grid, three steps apart: the parameter takes a value
            // within one step of its own as no change.
            const float value = 0.2f + 0.003f * static_cast<float> (i % 500);
            const auto bytes = oscFloat ("/qv/plugin/obj/render/width/1", value);

            // Even rounds time the floor first and odd rounds the plug-in first, so neither path
            // always follows the other.
            for (const bool toFloor : { i % 2 == 0, i % 2 != 0 })
            {
                arrival.expect (value);
                const auto sentAt = qtools::Clock::now();
                sendTo (toFloor ? floorSocket : engine, toFloor ? kFloorPort : kPlugInPort, bytes);
                // A value that does not arrive within 200 ms is left out, so each list can hold
                // fewer than `replies` entries.
                if (const auto at = arrival.wait (std::chrono::milliseconds (200)))
                    (toFloor ? floorMs : plugInMs).push_back (qtools::millisecondsBetween (sentAt, *at));
                // Pauses of 3 to 22 ms, since nextInt (20) yields 0 to 19.
                std::this_thread::sleep_for (std::chrono::milliseconds (3 + random.nextInt (20)));
            }
        }

        // The reader is stopped and joined before the watch and the audio thread are destroyed at
        // the end of the block.
        floorRunning = false;
        floorReader.join();
    }
    qtools::onMessageThread ([&] { plugin.reset(); });
    ::close (engine);
    ::close (floorSocket);

    // Drains everything the plug-in sent to port 5341 without blocking; recv returns -1 once the
    // queue is empty. A datagram counts as a width message when its first 27 bytes are
    // "/qv/plugin/obj/render/width", exactly that address's length.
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
    // Fails only when no reply reached the host parameter.
    return plugInMs.empty() ? 1 : 0;
}

//==============================================================================
namespace
{
// What a flooder sends: replies for the hosted objects from a sender that is not the engine,
// replies for objects nobody hosts from the engine's own address, or malformed datagrams from
// the engine's own address.
enum class FloodKind
{
    foreignReplies,
    // Object numbers 9 to 128, since 9 + nextInt (120) yields 9 to 128.
    spoofedReplies,
    malformed
};

// One thread sending to the plug-in's port as fast as it can, from `from`, cycling through a
// pool of datagrams made beforehand so that making them costs nothing during the flood.
class Flooder
{
public:
    // The pool is made from the seed alone, so equal seeds give equal pools; each scenario hands
    // its flooders seeds 1, 2, 3 and so on.
    Flooder (const std::string& from, FloodKind kind, uint32_t seed)
    {
        juce::Random random (seed);
        // The four addresses of kEngineValues, taken in turn by i % 4, so the flood looks like the
        // engine's own replies.
        const char* kinds[] = { "/qv/plugin/obj/render/width/", "/qv/plugin/obj/curve/pos/", "/qv/plugin/obj/pair/spread/", "/qv/plugin/rev/obj/level/" };
        for (int i = 0; i < 512; ++i)
        {
            if (kind == FloodKind::malformed)
            {
                // Random bytes, and replies cut short or with a tag they do not carry.
                auto bytes = oscFloat (std::string (kinds[i % 4]) + std::to_string (1 + random.nextInt (8)), random.nextFloat());
                // Three malformed forms in turn: random bytes of length 1 to 600, the message cut
                // short by 1 to 6 bytes, or the byte seven from the end replaced. In a well-formed
                // message that byte is the 'f' of the type tag, since the last eight bytes are
                // ",f", two NULs and the float.
                if (i % 3 == 0)
                {
                    bytes.resize (static_cast<size_t> (1 + random.nextInt (600)));
                    for (auto& b : bytes)
                        b = static_cast<uint8_t> (random.nextInt (256));
                }
                else if (i % 3 == 1)
                    bytes.resize (bytes.size() - static_cast<size_t> (1 + random.nextInt (6)));
                else
                    bytes[bytes.size() - 7] = 'x';
                pool.push_back (std::move (bytes));
            }
            else
            {
                const int object = kind == FloodKind::spoofedReplies ? 9 + random.nextInt (120) : 1 + random.nextInt (8);
                pool.push_back (oscFloat (std::string (kinds[i % 4]) + std::to_string (object), random.nextFloat()));
            }
        }

        // Bound to `from` with port 0, so the kernel picks the sending port. When the socket or
        // bind fails, no thread starts and isRunning reports false.
        fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton (AF_INET, from.c_str(), &local.sin_addr);
        if (fd < 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
            return;

        // The pool, fd, running and sent are all ready before the thread starts. Relaxed ordering
        // suffices because the thread only needs to see running go false eventually, and sent is
        // only a count.
        thread = std::thread ([this] {
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons (kPlugInPort);
            to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            for (size_t i = 0; running.load (std::memory_order_relaxed); ++i)
            {
                // Cycles through the 512 prepared datagrams.
                const auto& bytes = pool[i % pool.size()];
                // Only sends the kernel accepted are counted; a failed send is retried with the
                // next datagram.
                if (::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to)) >= 0)
                    sent.fetch_add (1, std::memory_order_relaxed);
            }
        });
    }

    // The descriptor is closed only after the join, so the thread never sends on a closed
    // descriptor.
    ~Flooder()
    {
        running = false;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close (fd);
    }

    bool isRunning() const { return thread.joinable(); }
    uint64_t datagramsSent() const { return sent.load(); }

private:
    std::vector<std::vector<uint8_t>> pool;
    int fd = -1;
    std::atomic<bool> running { true };
    std::atomic<uint64_t> sent { 0 };
    std::thread thread;
};

// The receive buffer the kernel granted the plug-in's socket on its port, found among this
// process's descriptors (the bundle runs in it); 0 when there is none.
int plugInReceiveBuffer()
{
    // Scans descriptors 0 to 4095 of this process. getsockname fails on closed descriptors and
    // non-sockets, and the family test skips IPv6 and local sockets; the first IPv4 datagram
    // socket on port 5342 gives the answer.
    for (int fd = 0; fd < 4096; ++fd)
    {
        sockaddr_in bound {};
        socklen_t length = sizeof (bound);
        int type = 0;
        socklen_t typeLength = sizeof (type);
        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&bound), &length) != 0 || bound.sin_family != AF_INET || ntohs (bound.sin_port) != kPlugInPort)
            continue;
        if (::getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
            continue;
        int size = 0;
        socklen_t sizeLength = sizeof (size);
        if (::getsockopt (fd, SOL_SOCKET, SO_RCVBUF, &size, &sizeLength) == 0)
            return size;
    }
    return 0;
}

// One changing value of the engine: which reply carries it, its host parameter and range.
struct EngineValue
{
    // The address prefix; the object number is appended when sending.
    const char* address;
    const char* parameter;
    // The parameter's plain range, used to turn a normalised value into the value the engine
    // sends.
    float low, high;
};

// Four entries; the reverb level's plain range runs from -84 to 12.
const EngineValue kEngineValues[] = {
    { "/qv/plugin/obj/render/width/", "width", 0.0f, 2.0f },
    { "/qv/plugin/obj/curve/pos/", "curve pos", 0.0f, 1.0f },
    { "/qv/plugin/obj/pair/spread/", "spread", 0.0f, 2.0f },
    { "/qv/plugin/rev/obj/level/", "reverb level", -84.0f, 12.0f },
};
} // namespace

int runForeignFloodBench (const juce::File& bundle, int seconds)
{
    // 8 instances, of which objects 1 to 4 receive changes; 48 changes give each of those objects
    // 12, and each entry of kEngineValues is used 12 times.
    constexpr int kInstances = 8;
    constexpr int kChanged = 4;
    constexpr int kChanges = 48;

    BundleHost host (bundle);
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    // A failed instance is skipped here; the size check below catches it.
    qtools::onMessageThread ([&] {
        for (int i = 0; i < kInstances; ++i)
            if (auto instance = host.createInstance())
            {
                instance->prepareToPlay (48000.0, 512); // a DAW activates what it has set up
                instances.push_back (std::move (instance));
            }
    });

    // The engine: replies leave from 127.0.0.1, the targeted address; its receiving port takes
    // the plug-in's messages so that they meet no closed port.
    const int engine = qtools::bindLoopbackUdp (0);
    // The engine's receiving port, so that the plug-in's own messages find an open port.
    const int engineIn = qtools::bindLoopbackUdp (5341);
    if (static_cast<int> (instances.size()) != kInstances || engine < 0 || engineIn < 0)
    {
        paragraph ("foreign flood: could not create the instances or bind the engine's sockets");
        return 1;
    }

    // The instances that stand for objects 1 to 4.
    std::map<int, juce::AudioPluginInstance*> byObject;
    qtools::onMessageThread ([&] {
        for (auto& instance : instances)
        {
            auto* number = parameterNamed (*instance, "object number");
            // The object number is read from the parameter's text and rounded; when two instances
            // show the same number, the later one replaces the earlier.
            byObject[juce::roundToInt (number->getText (number->getValue(), 16).getFloatValue())] = instance.get();
        }
    });
    // Only objects 1 to 4 must be present; the others just take part in the flood's targets.
    for (int object = 1; object <= kChanged; ++object)
        if (byObject.count (object) == 0)
        {
            paragraph ("foreign flood: no instance took object " + std::to_string (object));
            return 1;
        }

    std::this_thread::sleep_for (std::chrono::milliseconds (5000)); // quiet period and state requests
    // Read once the instances exist and their sockets are bound.
    const int receiveBuffer = plugInReceiveBuffer();

    // Per flood: datagrams sent and seconds elapsed in the measured window, values lost, and the
    // kernel's drops split into a full buffer and filtered.
    struct Scenario
    {
        std::string name;
        std::vector<std::pair<std::string, FloodKind>> flooders;
        uint64_t sent = 0;
        double seconds = 0;
        int lost = 0;
        uint64_t bufferFull = 0, filtered = 0;
    };
    // One, four and four flooding threads; the last scenario's four threads all send from
    // 127.0.0.1.
    std::vector<Scenario> scenarios = {
        { "one foreign flooder", { { "127.0.0.2", FloodKind::foreignReplies } } },
        { "four foreign flooders", { { "127.0.0.2", FloodKind::foreignReplies }, { "127.0.0.3", FloodKind::foreignReplies }, { "127.0.0.4", FloodKind::foreignReplies }, { "127.0.0.5", FloodKind::foreignReplies } } },
        { "spoofed replies and malformed datagrams from the engine's address", { { "127.0.0.1", FloodKind::spoofedReplies }, { "127.0.0.1", FloodKind::spoofedReplies }, { "127.0.0.1", FloodKind::malformed }, { "127.0.0.1", FloodKind::malformed } } },
    };

    // Integer division: seconds = 24 gives 500 ms between changes, seconds = 10 gives 208 ms, so a
    // run can be a few milliseconds short.
    const auto interval = std::chrono::milliseconds (seconds * 1000 / kChanges);
    // Counts across scenarios, so change % 12 gives each scenario its own sequence of values.
    int change = 0;
    for (auto& s : scenarios)
    {
        std::vector<std::unique_ptr<Flooder>> flooders;
        uint32_t seed = 1;
        for (const auto& [from, kind] : s.flooders)
            flooders.push_back (std::make_unique<Flooder> (from, kind, seed++));
        // Lets the flooders reach full rate before the counters and timer start.
        std::this_thread::sleep_for (std::chrono::milliseconds (500));

        const auto countersBefore = qtools::udpCounters();
        // Datagrams sent during the warm-up are subtracted, so the rate covers only the measured
        // window.
        uint64_t sentBefore = 0;
        for (auto& f : flooders)
            sentBefore += f->datagramsSent();
        const auto start = qtools::Clock::now();

        // Each value goes out once, as an engine sends it; it is looked for just before the next.
        std::optional<std::pair<juce::AudioProcessorParameter*, float>> awaited;
        // Compares normalised values with a tolerance of 1e-3; the first call, with nothing
        // awaited, counts nothing.
        const auto check = [&] {
            if (awaited && std::abs (awaited->first->getValue() - awaited->second) > 1.0e-3f)
                ++s.lost;
        };
        auto next = start;
        for (int k = 0; k < kChanges; ++k, ++change)
        {
            // Objects cycle 1, 2, 3, 4; the value kind moves on every four changes.
            const int object = 1 + k % kChanged;
            const auto& value = kEngineValues[static_cast<size_t> (k / kChanged) % std::size (kEngineValues)];
            auto* parameter = parameterNamed (*byObject[object], value.parameter);
            // Twelve values spread over the range, a different one for each change of a run.
            const float normalised = 0.05f + 0.075f * static_cast<float> (change % 12);
            const float plain = value.low + (value.high - value.low) * normalised;
            // The previous value is checked just before the next goes out, so each value has one
            // interval to land.
            std::this_thread::sleep_until (next);
            check();
            sendTo (engine, kPlugInPort, oscFloat (value.address + std::to_string (object), plain));
            awaited = { { parameter, normalised } };
            next += interval;
        }
        // The last value gets the same one interval before its check.
        std::this_thread::sleep_until (next);
        check();

        s.seconds = qtools::millisecondsBetween (start, qtools::Clock::now()) / 1000.0;
        for (auto& f : flooders)
            s.sent += f->datagramsSent();
        s.sent -= sentBefore;
        auto countersAfter = qtools::udpCounters();
        // Destroying the flooders stops their threads only after the counters are read, so the
        // window's drops are all counted.
        flooders.clear();
        s.bufferFull = countersAfter["RcvbufErrors"] - countersBefore.at ("RcvbufErrors");
        // InErrors includes buffer drops, so the rest are the datagrams a socket filter refused.
        // These counters cover the whole network namespace, not only the plug-in's socket.
        s.filtered = (countersAfter["InErrors"] - countersBefore.at ("InErrors")) - s.bufferFull;
        // One second for the plug-in to drain its queue before the next scenario.
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    }

    // All instances are destroyed on the message thread, where they were made.
    qtools::onMessageThread ([&] { instances.clear(); });
    ::close (engine);
    ::close (engineIn);

    heading ("8. Engine replies under a flood from other senders");
    paragraph ("8 instances loaded through JUCE's VST3 hosting, targeting the engine at 127.0.0.1 (objects 1 to 8), no audio running. "
               "While threads send to the plug-in's port 5342 as fast as they can, the engine changes objects 1 to 4 in turn, " +
               std::to_string (kChanges) + " values over " + std::to_string (seconds) + " s (width, curve pos, spread and reverb level), each sent once as an engine does: "
                                                                                        "a value is lost when its host parameter does not hold it when the next change goes out. Foreign flooders send from other "
                                                                                        "loopback addresses well-formed replies for objects 1 to 8; the engine-address flooders send from 127.0.0.1 (another port) "
                                                                                        "well-formed replies for objects 9 to 128, which nobody hosts, and malformed datagrams. Kernel drops are the network "
                                                                                        "namespace's UDP counters over the run: RcvbufErrors for a full receive buffer, and the rest of InErrors, datagrams that a "
                                                                                        "socket filter refused. The plug-in's socket has a receive buffer of " +
               std::to_string (receiveBuffer) + " bytes (SO_RCVBUF as the kernel reports it; Linux caps what the plug-in asks for at net.core.rmem_max). "
                                                "The plug-in's socket filter drops what other senders send before it is queued; a flood that carries the engine's own "
                                                "address passes any test of the sender, and only the receive buffer and the pace of the reading thread stand against it.");
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : scenarios)
    {
        // Datagrams per second in thousands: 3,000,000 sent in 24 s shows as "125k datagrams/s".
        const auto rate = fixed (static_cast<double> (s.sent) / s.seconds / 1000.0, 0) + "k datagrams/s";
        rows.push_back ({ s.name, std::to_string (s.flooders.size()), rate, std::to_string (s.lost) + " of " + std::to_string (kChanges), std::to_string (s.bufferFull), std::to_string (s.filtered), "none lost: " + verdict (s.lost == 0) });
        summary ("8. Engine values under a flood, " + s.name + " (" + rate + ")", std::to_string (s.lost) + " of " + std::to_string (kChanges) + " values lost", "none lost: " + verdict (s.lost == 0));
    }
    table ({ "flood", "sending threads", "rate", "values lost", "kernel: dropped for a full buffer", "kernel: refused by a socket filter", "goal" }, rows);
    // Once setup succeeds the bench returns 0; losses appear only in the verdicts.
    return 0;
}
} // namespace bench
