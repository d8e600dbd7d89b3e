// mdns-probe: runs engine discovery as the controller will, for tests in network namespaces.
// It is test infrastructure: it advertises the plug-in, prints every engine handed over and,
// on request, every line of the mDNS code.

#include "HostilePeer.h"
#include "MDNSHandler.h"
#include "mdns/basics.h"

#include <arpa/inet.h>

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace
{
void printHelp()
{
    std::puts ("usage: mdns-probe [--host NAME] [--seconds N] [--until-found] [--log]\n"
               "       mdns-probe capture DIR [--seconds N]\n"
               "       mdns-probe flood [--from ADDRESS] [--seconds N] [--records N] [--every MS] [--ask] [--harmless]\n"
               "       mdns-probe burst [--count N] [--timeout SECONDS]\n"
               "\n"
               "Runs engine discovery: advertises \"_qvplugin._udp.local.\" on port 5342 under the\n"
               "host name (default: this computer's, without its \".local\"), searches for\n"
               "\"_qvremote._udp.local.\" at start and whenever a peer asks for plug-ins, and prints\n"
               "\"found ADDRESS after N ms\" for each engine handed over.\n"
               "  --seconds N    stop after N seconds (default 30)\n"
               "  --until-found  stop after the first hand-over (exit 1 if none came in time)\n"
               "  --log          print every mDNS log line, prefixed with \"log: \"\n"
               "capture writes every datagram that reaches UDP port 5353 to DIR/NNN.bin.\n"
               "\n"
               "flood and burst play a hostile peer, for tests and benchmarks:\n"
               "flood answers every question for \"_qvremote._udp.local.\" by sending the asker, from\n"
               "ADDRESS port 5353 (default 127.0.0.5), a datagram of N PTR records for that type\n"
               "(default 140, about 2 KB) every MS milliseconds (default 1) until N seconds (default 60)\n"
               "have passed; --ask also asks for plug-ins once a second, so that the host keeps\n"
               "searching; --harmless sends one A record of another name every 50 ms instead.\n"
               "burst sends N questions for \"_qvplugin._udp.local.\" (default 300) as fast as it can,\n"
               "then a services question (again every 100 ms until answered), and prints how long\n"
               "the answer took from the first (exit 1 when none came within the timeout, default\n"
               "300 s).\n"
               "Run it only inside a network namespace of its own.");
}

// The computer's host name without its last ".local", compared without case.
std::string advertisedHostName()
{
    char buffer[256] = {};
    if (gethostname (buffer, sizeof (buffer) - 1) != 0)
        return {};

    std::string name (buffer);
    for (auto at = name.size(); at-- > 0;)
        if (strncasecmp (name.c_str() + at, ".local", 6) == 0)
            return name.substr (0, at);
    return name;
}

class PrintingOwner final : public MDNSHandler::Owner
{
public:
    void FoundRemotes (const std::vector<RemoteInfo>& remotes) override
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        {
            const std::scoped_lock guard (mutex);
            std::printf ("found %s after %lld ms\n", remotes.front().ipAddress.c_str(), static_cast<long long> (elapsed));
            std::fflush (stdout);
            found = true;
        }
        changed.notify_all();
    }

    bool waitFound (std::chrono::seconds limit)
    {
        std::unique_lock guard (mutex);
        return changed.wait_for (guard, limit, [this] { return found; });
    }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool found = false;
};

int capture (const std::string& directory, int seconds)
{
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons (mdns_cpp::kMdnsPort);
    const int sock = mdns_cpp::mdns_socket_open_ipv4 (&local);
    if (sock < 0)
    {
        std::fputs ("mdns-probe: cannot open port 5353\n", stderr);
        return 1;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    int count = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd entry { sock, POLLIN, 0 };
        if (poll (&entry, 1, 100) <= 0)
            continue;

        char buffer[2048];
        const auto received = recv (sock, buffer, sizeof (buffer), 0);
        if (received <= 0)
            continue;

        char name[32];
        std::snprintf (name, sizeof (name), "/%03d.bin", count++);
        std::ofstream (directory + name, std::ios::binary).write (buffer, received);
    }

    close (sock);
    std::printf ("captured %d datagrams\n", count);
    return 0;
}

int peerMain (int argc, char** argv)
{
    const std::string mode = argv[1];
    hostile::FloodOptions flood;
    hostile::BurstOptions burst;

    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;

        if (mode == "flood" && arg == "--from" && hasValue)
            flood.from = argv[++i];
        else if (mode == "flood" && arg == "--seconds" && hasValue)
            flood.seconds = std::max (1, std::atoi (argv[++i]));
        else if (mode == "flood" && arg == "--records" && hasValue)
            flood.records = std::clamp (std::atoi (argv[++i]), 1, 145);
        else if (mode == "flood" && arg == "--every" && hasValue)
            flood.everyMs = std::max (0, std::atoi (argv[++i]));
        else if (mode == "flood" && arg == "--ask")
            flood.ask = true;
        else if (mode == "flood" && arg == "--harmless")
            flood.harmless = true;
        else if (mode == "burst" && arg == "--count" && hasValue)
            burst.count = std::max (0, std::atoi (argv[++i]));
        else if (mode == "burst" && arg == "--timeout" && hasValue)
            burst.timeoutSeconds = std::max (1, std::atoi (argv[++i]));
        else
        {
            printHelp();
            return 2;
        }
    }

    return mode == "flood" ? hostile::floodAnswers (flood) : hostile::questionBurst (burst);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && (std::string (argv[1]) == "flood" || std::string (argv[1]) == "burst"))
        return peerMain (argc, argv);

    std::string host = advertisedHostName();
    int seconds = 30;
    bool untilFound = false;
    bool log = false;
    std::string captureDirectory;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;

        if (arg == "--help" || arg == "-h")
        {
            printHelp();
            return 0;
        }
        if (arg == "--host" && hasValue)
            host = argv[++i];
        else if (arg == "--seconds" && hasValue)
            seconds = std::atoi (argv[++i]);
        else if (arg == "--until-found")
            untilFound = true;
        else if (arg == "--log")
            log = true;
        else if (arg == "capture" && hasValue)
            captureDirectory = argv[++i];
        else
        {
            printHelp();
            return 2;
        }
    }

    if (! captureDirectory.empty())
        return capture (captureDirectory, seconds);

    PrintingOwner owner;
    MDNSHandler::Environment environment;
    if (log)
    {
        environment.observeLine = [] (const std::string& line) {
            std::printf ("log: %s", line.c_str());
            std::fflush (stdout);
        };
    }

    MDNSHandler handler (owner, environment);
    handler.setServiceHostname (host);
    handler.setServicePort (5342);
    handler.setServiceName (MDNSHandler::kPluginServiceType);
    handler.requestStart();
    handler.ownerReady();

    const bool found = owner.waitFound (std::chrono::seconds (seconds));
    if (! untilFound)
    {
        // Keep advertising for the whole time.
        const auto end = owner.start + std::chrono::seconds (seconds);
        std::this_thread::sleep_until (end);
    }

    handler.shutdown();
    return untilFound && ! found ? 1 : 0;
}
