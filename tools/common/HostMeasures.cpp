/*
 * Runs plug-in instances the way a DAW's audio thread would, and measures the timings the reports
 * give. HostAudioThread calls processBlock for each instance once per block period and keeps the
 * start times of its latest blocks in a ring. measureChangeLatency changes the "width" parameter
 * and times its datagram arriving on a loopback UDP socket, both from the change and from the
 * first block after it. measureDiscovery times how long a new instance takes to store an engine
 * address. The JUCE calls are made on the message thread through onMessageThread, which needs the
 * dispatch loop that runBesideMessageLoop keeps running.
 */
#include "HostMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <numeric>

namespace qtools
{
namespace
{
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    // The first parameter whose name, cut to 64 characters, matches; null when none does.
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}

int64_t ticksOf (Clock::time_point t)
{
    // Raw steady-clock ticks, so a start time fits in an atomic integer; firstBlockStartAfter
    // turns ticks back into a time point.
    return t.time_since_epoch().count();
}

// The width datagram of object 1: "/qv/plugin/obj/render/width/1" padded to 32 bytes, ",f" padded
// to 4, then the big-endian float. Returns the value when the datagram is one.
std::optional<float> widthOfObjectOne (const uint8_t* data, ssize_t size)
{
    static constexpr char kAddress[] = "/qv/plugin/obj/render/width/1";
    // sizeof(kAddress) counts the terminating zero, so the compare covers 30 bytes, the address
    // and its zero; the last two padding bytes are not checked.
    if (size != 40 || std::memcmp (data, kAddress, sizeof (kAddress)) != 0 || std::memcmp (data + 32, ",f\0\0", 4) != 0)
        return std::nullopt;

    // The four bytes are put together big-endian and then copied bit for bit into the float, not
    // converted.
    const uint32_t bits = (uint32_t (data[36]) << 24) | (uint32_t (data[37]) << 16) | (uint32_t (data[38]) << 8) | data[39];
    float value = 0;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}
} // namespace

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> DawPlayHead::getPosition() const
{
    // Only the tempo (128) and the playing flag are set; every other position field is left unset.
    PositionInfo info;
    info.setBpm (128.0);
    info.setIsPlaying (true);
    return info;
}

//==============================================================================
HostAudioThread::HostAudioThread (std::vector<juce::AudioPluginInstance*> instances, double sampleRate, int size)
    : plugins (std::move (instances))
    , blockSize (size)
    , period (std::chrono::nanoseconds (static_cast<int64_t> (1.0e9 * size / sampleRate)))
{
    // Play head and prepareToPlay are set before the thread starts, so the first processBlock
    // always meets a prepared instance.
    for (auto* p : plugins)
    {
        p->setPlayHead (&playHead);
        p->prepareToPlay (sampleRate, blockSize);
    }
    thread = std::thread ([this] { run(); });
}

HostAudioThread::~HostAudioThread()
{
    // The loop ends after its current block and sleep, at most about a period; join comes before
    // releaseResources so no processBlock runs on a released instance.
    running = false;
    thread.join();
    for (auto* p : plugins)
    {
        p->releaseResources();
        p->setPlayHead (nullptr);
    }
}

void HostAudioThread::queueNoteOn (int note)
{
    const std::scoped_lock lock (midiMutex);
    // Sample offset 0; run swaps it out at the start of its next block.
    pending.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
}

std::optional<Clock::time_point> HostAudioThread::firstBlockStartAfter (Clock::time_point time) const
{
    const auto count = blocks.load();
    std::optional<int64_t> found;
    // Only the last kKeptStarts blocks are still in the ring; among them the earliest start at or
    // after `time` is chosen, and none gives nullopt.
    for (uint64_t i = count > kKeptStarts ? count - kKeptStarts : 0; i < count; ++i)
    {
        const auto start = starts[i % kKeptStarts].load();
        if (start >= ticksOf (time) && (! found || start < *found))
            found = start;
    }
    if (! found)
        return std::nullopt;
    return Clock::time_point (Clock::duration (*found));
}

HostAudioThread::ProcessTimes HostAudioThread::processTimes() const noexcept
{
    // longestCall holds nanoseconds, so dividing by 1e6 gives milliseconds.
    return { (double) longestCall.load() / 1.0e6, slowCalls.load(), calls.load() };
}

void HostAudioThread::run()
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer queued, midi;
    auto next = Clock::now();

    while (running)
    {
        {
            const std::scoped_lock lock (midiMutex);
            // The swap leaves `pending` empty and holds the lock only for the exchange, not during
            // processing.
            queued.swapWith (pending);
        }

        const auto start = Clock::now();
        const auto index = blocks.load();
        // The slot is written before the count is raised, so a reader that sees the new count also
        // sees its start.
        starts[index % kKeptStarts] = ticksOf (start);
        blocks = index + 1;

        if (const auto note = everyBlockNote.load(); note > 0)
            queued.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

        for (auto* p : plugins)
        {
            buffer.clear();
            // Each instance gets a cleared buffer and its own copy of the MIDI, since processBlock
            // may change both.
            midi = queued;
            const auto callStart = Clock::now();
            p->processBlock (buffer, midi);
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - callStart);
            // Only this thread writes longestCall, so a plain load and store is enough to keep the
            // maximum.
            if (took.count() > longestCall.load())
                longestCall = took.count();
            // A call counts as slow when it alone takes longer than a whole block period.
            if (took > period)
                ++slowCalls;
            ++calls;
        }
        queued.clear();
        ++completed;

        // The schedule is absolute: a late block does not push later ones back, and when behind,
        // sleep_until returns at once and blocks run back to back until caught up.
        next += period;
        std::this_thread::sleep_until (next);
    }
}

//==============================================================================
int runBesideMessageLoop (std::function<int()> job)
{
    // The dispatch loop runs on the calling thread while the job runs on a worker, so the job may
    // use onMessageThread; the loop stops once the job returns.
    auto* mm = juce::MessageManager::getInstance();
    int result = 1;

    std::thread worker ([&] {
        result = job();
        mm->stopDispatchLoop();
    });

    mm->runDispatchLoop();
    worker.join();
    return result;
}

void onMessageThread (std::function<void()> work)
{
    // Blocks until the work has run on the message thread, so the reference captures stay valid;
    // it needs a running dispatch loop and waits forever if called from the message thread itself.
    std::promise<void> done;
    auto finished = done.get_future();
    juce::MessageManager::callAsync ([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

int bindLoopbackUdp (int port)
{
    // Close-on-exec, as with ChildProcess's pipes, so spawned programs do not inherit the socket.
    const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons (static_cast<uint16_t> (port));
    local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) == 0)
        return fd;
    // Returns -1 when the socket cannot be made or bound, closing it in the second case.
    if (fd >= 0)
        ::close (fd);
    return -1;
}

//==============================================================================
std::vector<ChangeLatency> measureChangeLatency (juce::AudioPluginInstance& plugin, const HostAudioThread& audio, int engineSocket, int changes)
{
    auto* width = parameterNamed (plugin, "width");
    std::vector<ChangeLatency> result;
    if (width == nullptr)
        return result;

    // Each change gets a value of its own, by which its datagram is recognised.
    std::vector<std::pair<float, float>> values; // the value, and its normalised form
    onMessageThread ([&] {
        for (int i = 0; i < changes; ++i)
        {
            // Example: i = 0 gives 0.2 and i = 599 gives 1.6975, then values repeat; steps of
            // 0.0025 stay apart under the 0.0006 match below.
            const float value = 0.2f + 0.0025f * static_cast<float> (i % 600);
            values.emplace_back (value, width->getValueForText (juce::String (value, 4)));
        }
    });

    juce::Random random (7);
    uint8_t buffer[512];

    for (const auto& [value, normalised] : values)
    {
        // Datagrams still queued from earlier changes are thrown away, so only ones sent after
        // this change can match.
        while (::recv (engineSocket, buffer, sizeof (buffer), MSG_DONTWAIT) > 0)
        {
        }

        const auto changedAt = Clock::now();
        width->setValueNotifyingHost (normalised);

        const auto deadline = changedAt + std::chrono::milliseconds (500);
        for (auto now = Clock::now(); now < deadline; now = Clock::now())
        {
            pollfd p { engineSocket, POLLIN, 0 };
            // The poll waits at most the time left to the deadline, rounded up to whole
            // milliseconds; nothing in time just loops to the deadline check.
            if (::poll (&p, 1, static_cast<int> (std::ceil (millisecondsBetween (now, deadline)))) <= 0)
                continue;

            const auto n = ::recv (engineSocket, buffer, sizeof (buffer), MSG_DONTWAIT);
            const auto arrivedAt = Clock::now();
            // A failed recv gives a negative size, which is not 40, so it is ignored like any
            // other datagram.
            const auto got = widthOfObjectOne (buffer, n);
            if (got && std::abs (*got - value) < 0.0006f)
            {
                // The second figure counts from the first block after the change; with no such
                // block kept it falls back to the change time.
                const auto block = audio.firstBlockStartAfter (changedAt).value_or (changedAt);
                result.push_back ({ millisecondsBetween (changedAt, arrivedAt), millisecondsBetween (block, arrivedAt) });
                // A change whose datagram does not come within 500 ms adds no entry, so the result
                // can hold fewer than `changes` entries.
                break;
            }
        }

        // A random pause, so that changes fall anywhere within the 50 ms tick.
        std::this_thread::sleep_for (std::chrono::milliseconds (60 + random.nextInt (40)));
    }
    return result;
}

//==============================================================================
std::optional<DiscoveryResult> measureDiscovery (BundleHost& host, std::chrono::seconds limit)
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    // The timer starts before the instance is created, so creation time counts toward discovery.
    const auto start = Clock::now(); // the first instance starts the controller
    onMessageThread ([&] { plugin = host.createInstance(); });
    if (plugin == nullptr)
        return std::nullopt;

    std::optional<DiscoveryResult> found;
    while (! found && Clock::now() - start < limit)
    {
        juce::String address;
        onMessageThread ([&] { address = engineAddressOf (*plugin); });
        if (address.isNotEmpty() && address != "127.0.0.1")
            found = DiscoveryResult { address, millisecondsBetween (start, Clock::now()) };
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // The instance is destroyed on the message thread, where it was created; the result is nullopt
    // when the limit passes first.
    onMessageThread ([&] { plugin.reset(); });
    return found;
}
} // namespace qtools
