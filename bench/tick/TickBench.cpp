// quorvane-tickbench: the engine link's send tick with 128 instances, driven by hand against the
// plug-in's shared-code library, so that each tick's duration can be taken from outside it: idle,
// and with every object value of every instance changed before each tick. Under
// valgrind --tool=callgrind --toggle-collect='quorv::CController::timerCallback*' it gives a
// repeatable instruction count of the ticks. Run it in a private network namespace.

#include "Controller.h"
#include "Distribution.h"
#include "PluginProcessor.h"
#include "UdpCounters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace
{
using qtools::Clock;
using qtools::millisecondsBetween;

// The warm-up below runs kQuietTicks + 1 = 47 untimed ticks before the three that let state
// requests pass.
constexpr int kQuietTicks = 46;

// Builds a fresh Distribution from the values on each call.
double quantile (const std::vector<double>& values, double q)
{
    return qtools::Distribution (values).at (q);
}

std::string fixed (double value, int decimals)
{
    return juce::String (value, decimals).toStdString();
}

// The engine's receiving side: counts the datagrams that reach 127.0.0.1:5341.
class CountingSocket
{
public:
    explicit CountingSocket (int receiveBuffer)
    {
        fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && receiveBuffer > 0)
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons (5341);
        local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0)
            return;
        reader = std::thread ([this] { run(); });
    }

    // running is cleared first and the reader leaves within one 20 ms poll; joining before close
    // keeps it from reading a closed descriptor.
    ~CountingSocket()
    {
        running = false;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            ::close (fd);
    }

    bool isOpen() const noexcept { return reader.joinable(); }
    uint64_t count() const noexcept { return received.load(); }

private:
    // Polls with a 20 ms time-out so that the running flag is rechecked even with no traffic, then
    // drains every queued datagram without blocking; each counts once, even one longer than the
    // 2048-byte buffer, which recv truncates.
    void run()
    {
        uint8_t buffer[2048];
        while (running)
        {
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 20) <= 0)
                continue;
            while (::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT) > 0)
                ++received;
        }
    }

    int fd = -1;
    std::atomic<bool> running { true };
    std::atomic<uint64_t> received { 0 };
    std::thread reader;
};

// Per-tick wall times and datagram counts for the quantiles, and totals over all ticks of
// datagrams sent, received by the counting socket, and dropped for a full receive buffer.
struct TickTimes
{
    std::vector<double> wallMs;
    std::vector<double> datagrams;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
};

// One Markdown row: median, p99 and worst wall time (wallMs must not be empty; ticks is at least
// 1), and p99 as a percentage of kRate, so a p99 of 7.5 ms against 50 gives 15.0 %. The 15 ms goal
// appears only for rows whose label contains "changed".
void printRow (const std::string& what, const TickTimes& t)
{
    const double p99 = quantile (t.wallMs, 0.99);
    std::cout << "| " << what << " | " << fixed (quantile (t.wallMs, 0.5), 3) << " | " << fixed (p99, 3) << " | "
              << fixed (*std::max_element (t.wallMs.begin(), t.wallMs.end()), 3) << " | " << fixed (100.0 * p99 / quorv::CController::kRate, 1) << " % | "
              << fixed (quantile (t.datagrams, 0.5), 0) << " | " << t.received << " of " << t.sent << " (" << t.lost << " lost to a full buffer) | " << (what.find ("changed") != std::string::npos ? std::string ("p99 at most 15 ms: ") + (p99 <= 15.0 ? "met" : "**missed**") : "") << " |\n";
}
} // namespace

int main (int argc, char* argv[])
{
    int ticks = 200;
    int instanceCount = 128;
    int receiveBuffer = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << "usage: quorvane-tickbench [--ticks N] [--instances N] [--rcvbuf BYTES]\n"
                         "Times the engine link's send tick, driven by hand, with N instances (128): idle, and with\n"
                         "every object value of every instance changed before each of N ticks (200). Writes Markdown.\n"
                         "The engine's socket keeps the system's receive buffer unless --rcvbuf sets one.\n"
                         "Run it in a private network namespace (tests/netns-run).\n";
            return 0;
        }
        // --ticks is at least 1, a negative --rcvbuf becomes 0, and --instances is clamped to
        // 1..128; atoi turns a non-number into 0, so "--ticks x" gives 1 tick. An option missing
        // its value falls through to the error.
        if (arg == "--ticks" && i + 1 < argc)
            ticks = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--rcvbuf" && i + 1 < argc)
            receiveBuffer = std::max (0, std::atoi (argv[++i]));
        else if (arg == "--instances" && i + 1 < argc)
            instanceCount = std::clamp (std::atoi (argv[++i]), 1, 128);
        else
        {
            std::cerr << "quorvane-tickbench: unknown argument " << arg << " (see --help)\n";
            return 2;
        }
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    CountingSocket engine (receiveBuffer);
    if (! engine.isOpen())
    {
        std::cerr << "quorvane-tickbench: cannot bind 127.0.0.1:5341\n";
        return 1;
    }

    quorv::CController::UseManualTicks (true);
    std::vector<std::unique_ptr<quorv::CPlugin>> plugins;
    for (int i = 0; i < instanceCount; ++i)
    {
        plugins.push_back (std::make_unique<quorv::CPlugin>());
        plugins.back()->prepareToPlay (48000.0, 512); // as a host activates it
    }
    // A single timerCallback on this controller is what each tick times for all instances
    // together.
    auto* controller = quorv::CController::GetInstanceWithoutCreating();

    for (int i = 0; i < kQuietTicks + 1; ++i)
        controller->timerCallback();

    // Each state request goes out once: let those ticks pass before timing.
    for (int i = 0; i < 3; ++i)
        controller->timerCallback();

    // Values alternate between 0.75 and 0.25 from tick to tick, so each tick sets every one of the
    // 16 parameters to a value different from the last.
    const auto runTicks = [&] (bool change) {
        TickTimes t;
        for (int tick = 0; tick < ticks; ++tick)
        {
            if (change)
            {
                const float normalised = tick % 2 == 0 ? 0.75f : 0.25f;
                for (auto& p : plugins)
                    for (const auto index : { 0, 1, 2, 21, 22, 23, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15 })
                        p->getParameters()[index]->setValueNotifyingHost (normalised);
            }

            // The hubs' workers sort the changes on their next pass; wait until every instance's
            // width is pending for the link (or 200 ms), as it is when a real tick comes.
            const auto deadline = Clock::now() + std::chrono::milliseconds (200);
            // Waits in 1 ms steps until every instance reports Width pending for the engine link;
            // after 200 ms the tick runs regardless.
            while (change && Clock::now() < deadline && ! std::all_of (plugins.begin(), plugins.end(), [] (auto& p) { return p->m_messageHandler.isParameterChanged (quorv::kEngineLinkSet, quorv::DataChangeType::Width); }))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            // Idle ticks are spaced kRate milliseconds apart.
            if (! change)
                std::this_thread::sleep_for (std::chrono::milliseconds (quorv::CController::kRate));

            // OutDatagrams and RcvbufErrors count for the whole network namespace, so any other
            // UDP traffic there would be counted as this tick's.
            auto before = qtools::udpCounters();
            const auto receivedBefore = engine.count();
            const auto start = Clock::now();
            controller->timerCallback();
            // Only timerCallback itself is timed; the waits before and after it are not.
            t.wallMs.push_back (millisecondsBetween (start, Clock::now()));

            // The datagrams of this tick: wait until the reader has taken them all in.
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            auto after = qtools::udpCounters();
            t.datagrams.push_back (static_cast<double> (after["OutDatagrams"] - before["OutDatagrams"]));
            t.sent += after["OutDatagrams"] - before["OutDatagrams"];
            t.lost += after["RcvbufErrors"] - before["RcvbufErrors"];
            t.received += engine.count() - receivedBefore;
        }
        return t;
    };

    // The idle run comes first, then the changed run, each with the same number of ticks.
    const auto idle = runTicks (false);
    const auto flood = runTicks (true);

    std::cout << "\n### The send tick with " << instanceCount << " instances\n\nThe send tick on its own (quorvane-tickbench): " << instanceCount << " instances of the plug-in's shared-code library in one "
              << "process, the tick driven by hand on the message thread, " << ticks << " ticks each: idle, and with all 16 object values of every "
              << "instance changed (by host automation on the message thread) and sorted by the change hubs before each tick. Wall time of "
              << "timerCallback; datagrams sent: the namespace's UDP OutDatagrams; received: a socket on 127.0.0.1:5341 with the system's default receive buffer, read by a thread of its own.\n\n";
    std::cout << "| tick | median ms | p99 ms | worst ms | p99 as a share of the 50 ms interval | datagrams per tick | received of sent | goal |\n"
              << "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
    printRow ("idle", idle);
    printRow ("every object value changed", flood);
    std::cout << std::endl;
    // The summary line follows the summary| format of the host benchmarks and is judged on the
    // changed run's p99 against 15 ms.
    const auto p99 = quantile (flood.wallMs, 0.99);
    std::cout << "summary|4. Send tick, 128 instances, every object value changed (" << ticks << " ticks)|median " << fixed (quantile (flood.wallMs, 0.5), 2) << " ms, p99 " << fixed (p99, 2)
              << " ms of the 50 ms interval|p99 at most 15 ms: " << (p99 <= 15.0 ? "met" : "**missed**") << std::endl;

    // Plug-ins are released explicitly while the socket and the JUCE initialiser still exist.
    plugins.clear();
    return 0;
}
