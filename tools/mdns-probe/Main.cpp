// mdns-probe: runs engine discovery as the controller will, for tests in network namespaces.
// It is test infrastructure: it advertises the plug-in, prints every engine handed over and,
// on request, every line of the mDNS code.

#include "MDNSHandler.h"
#include "mdns/basics.h"

#include <arpa/inet.h>

#include <poll.h>
#include <strings.h>
#include <unistd.h>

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
               "\n"
               "Runs engine discovery: advertises \"_qvplugin._udp.local.\" on port 5342 under the\n"
               "host name (default: this computer's, without its \".local\"), searches for\n"
               "\"_qvremote._udp.local.\" at start and whenever a peer asks for plug-ins, and prints\n"
               "\"found ADDRESS after N ms\" for each engine handed over.\n"
               "  --seconds N    stop after N seconds (default 30)\n"
               "  --until-found  stop after the first hand-over (exit 1 if none came in time)\n"
               "  --log          print every mDNS log line, prefixed with \"log: \"\n"
               "capture writes every datagram that reaches UDP port 5353 to DIR/NNN.bin.\n"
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
} // namespace

int main (int argc, char** argv)
{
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
