/*
 * Drives the mDNS sockets in three ways: a responder thread that answers on port 5353, a one-shot
 * services enumeration, and a query for one service type that reads replies for a bounded window.
 * Each path opens its sockets, sends or waits through poll, and passes every received datagram
 * with a SocketOutput to a handler from the responder or query code, which logs lines and may send
 * answers back through it. openClientSockets both opens ephemeral client sockets and records the
 * host's first IPv4 and IPv6 addresses under address_lock. The responder thread copies those
 * addresses once into its advertised service. stopResponder relies on executeDiscovery's multicast
 * to wake the responder's poll.
 */
#include "mdns/mDNS.h"

#include "mdns/basics.h"
#include "mdns/logger.h"
#include "mdns/query.h"
#include "mdns/responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace mdns_cpp
{

// The texts of this module's log lines, here and in responder.cpp and query.cpp, are kept to
// the letter, odd ones included ("Closed socket" "s", "DNS-DS"): discovery reads the question
// and answer lines, and the tests and tests/integration/avahi-interop.sh read the others, so
// they are an interface (see logger.h) rather than wording to tidy.

namespace
{
// Size of every socket array here; no path opens more sockets than this.
constexpr int kMaxSockets = 32;
// Each datagram is read into a buffer of this size; UDP discards any bytes of a longer datagram.
constexpr size_t kReceiveCapacity = 2048;
// The responder's poll timeout, so a cleared running flag is noticed within about a second even
// with no traffic.
constexpr int kServiceWaitMs = 1000;
// queryService's poll slice; e.g. with 850 ms of window left it waits 100 ms, checks cancel, then
// waits again.
constexpr auto kCancelCheck = std::chrono::milliseconds (100);

// The services replies are only drained, never waited for; a peer that floods us must not keep
// the responder's stop from returning.
constexpr int kMaxDrainPasses = 64;

// Logs through the sink and sends from the socket the datagram arrived on.
class SocketOutput final : public Output
{
public:
    // The sender address is held by pointer into receiveFromReadable's storage. It is valid only
    // during the one handler call, so an output must not outlive that call.
    SocketOutput (int socketToUse, const sockaddr* sender, socklen_t senderLength) noexcept
        : sock (socketToUse)
        , from (sender)
        , fromLength (senderLength)
    {
    }

    void log (const std::string& line) override { LogMessage() << line; }

    void send (const uint8_t* data, size_t size, Destination destination) override
    {
        if (destination == Destination::sender)
        {
            sendto (sock, data, size, 0, from, fromLength);
            return;
        }

        // The group's family follows the receiving socket's own family, read back with
        // getsockname; if that read fails, the answer is dropped without a log line.
        sockaddr_storage own {};
        socklen_t ownLength = sizeof (own);
        if (getsockname (sock, reinterpret_cast<sockaddr*> (&own), &ownLength) != 0)
            return;

        sendToGroup (sock, own.ss_family, data, size);
    }

    // Any family other than AF_INET6 falls through to the IPv4 group. Returns sendto's result so
    // that callers can log failures with errno.
    static ssize_t sendToGroup (int sock, sa_family_t family, const void* data, size_t size)
    {
        if (family == AF_INET6)
        {
            sockaddr_in6 group {};
            group.sin6_family = AF_INET6;
            group.sin6_port = htons (kMdnsPort);
            std::memcpy (&group.sin6_addr, kMdnsGroupIpv6.data(), kMdnsGroupIpv6.size());
            return sendto (sock, data, size, 0, reinterpret_cast<const sockaddr*> (&group), sizeof (group));
        }

        sockaddr_in group {};
        group.sin_family = AF_INET;
        group.sin_port = htons (kMdnsPort);
        group.sin_addr.s_addr = htonl (kMdnsGroupIpv4);
        return sendto (sock, data, size, 0, reinterpret_cast<const sockaddr*> (&group), sizeof (group));
    }

private:
    int sock;
    const sockaddr* from;
    socklen_t fromLength;
};

// The family of a socket's own address; AF_UNSPEC when it cannot be read.
sa_family_t socketFamily (int sock, uint16_t* port = nullptr)
{
    sockaddr_storage own {};
    socklen_t ownLength = sizeof (own);
    if (getsockname (sock, reinterpret_cast<sockaddr*> (&own), &ownLength) != 0)
        return AF_UNSPEC;

    // The port is written only for IPv4 and IPv6; for any other family *port keeps the caller's
    // value, e.g. the 0 that queryService sets.
    if (port != nullptr)
    {
        if (own.ss_family == AF_INET)
            *port = ntohs (reinterpret_cast<const sockaddr_in*> (&own)->sin_port);
        else if (own.ss_family == AF_INET6)
            *port = ntohs (reinterpret_cast<const sockaddr_in6*> (&own)->sin6_port);
    }
    return own.ss_family;
}

std::vector<pollfd> pollSet (const int* sockets, int count)
{
    // One entry per socket, watching for input; poll fills revents, and receiveFromReadable reads
    // them.
    std::vector<pollfd> set (static_cast<size_t> (count));
    for (size_t i = 0; i < set.size(); ++i)
        set[i] = { sockets[i], POLLIN, 0 };
    return set;
}

void closeAll (const int* sockets, int count)
{
    for (int i = 0; i < count; ++i)
        close (sockets[i]);
}

// Reads at most one datagram from each socket that poll marked readable or in error, so one pass
// never blocks on a single socket. A failed or empty read is skipped. All sockets share one
// buffer, which the next socket's read overwrites, so the handler must finish with the data before
// it returns.
template <typename Handler>
void receiveFromReadable (std::vector<pollfd>& set, uint8_t* buffer, Handler&& handle)
{
    for (auto& entry : set)
    {
        // A socket with a pending error is read too; if recvfrom then fails, the entry is skipped.
        if ((entry.revents & (POLLIN | POLLERR)) == 0)
            continue;

        sockaddr_storage from {};
        socklen_t fromLength = sizeof (from);
        const auto received = recvfrom (entry.fd, buffer, kReceiveCapacity, 0, reinterpret_cast<sockaddr*> (&from), &fromLength);
        if (received <= 0)
            continue;

        handle (entry.fd, static_cast<size_t> (received), reinterpret_cast<const sockaddr*> (&from), fromLength);
    }
}
} // namespace

// A running responder is stopped and joined. A thread that ended on its own must still be joined,
// because destroying a joinable std::thread terminates the program.
mDNS::~mDNS()
{
    if (running.load())
        stopResponder();
    else if (service_thread.joinable())
        service_thread.join(); // a responder that found no socket ended on its own
}

// Walks every interface address. IPv6 loopback entries are skipped, and so is IPv4 loopback unless
// the host has no other IPv4 address. With maxSockets 0, as the responder calls it, no socket is
// opened, but the addresses are still recorded and logged.
int mDNS::openClientSockets (int* sockets, int maxSockets, int port)
{
    ifaddrs* list = nullptr;
    if (getifaddrs (&list) < 0)
    {
        LogMessage() << "Unable to get interface addresses\n";
        return 0;
    }

    bool firstIpv4 = true;
    bool firstIpv6 = true;
    int count = 0;
    const bool onlyLoopback = getIPAddresses().empty();

    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr)
            continue;

        if (entry->ifa_addr->sa_family == AF_INET6)
        {
            auto address = *reinterpret_cast<const sockaddr_in6*> (entry->ifa_addr);
            static constexpr std::array<uint8_t, 16> loopback { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
            static constexpr std::array<uint8_t, 16> mappedLoopback { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1 };
            if (std::memcmp (&address.sin6_addr, loopback.data(), 16) == 0 || std::memcmp (&address.sin6_addr, mappedLoopback.data(), 16) == 0)
                continue;

            {
                // The lock is taken because the responder thread and a query on another thread may
                // both run this walk and read these fields. Only the first address met is kept:
                // firstIpv6 turns false after it whether or not its socket opened.
                const std::scoped_lock guard (address_lock);
                if (firstIpv6)
                    std::memcpy (local_ipv6.data(), &address.sin6_addr, 16);
                have_ipv6 = true;
            }

            // Past maxSockets the address is still recorded and logged, but it gets no socket.
            if (count < maxSockets)
            {
                address.sin6_port = htons (static_cast<uint16_t> (port));
                const int sock = mdns_socket_open_ipv6 (&address);
                if (sock < 0)
                {
                    // A socket that fails to open is skipped without a log line.
                    firstIpv6 = false;
                    continue;
                }
                sockets[count++] = sock;
            }

            char text[128];
            LogMessage() << "Local IPv6 address: " << ipv6AddressToString (text, sizeof (text), address, sizeof (address)) << "\n";
            firstIpv6 = false;
        }
        else if (entry->ifa_addr->sa_family == AF_INET)
        {
            auto address = *reinterpret_cast<const sockaddr_in*> (entry->ifa_addr);
            // The loopback address serves only a host without any other IPv4 address.
            if (address.sin_addr.s_addr == htonl (INADDR_LOOPBACK) && ! onlyLoopback)
                continue;

            {
                const std::scoped_lock guard (address_lock);
                if (firstIpv4)
                    local_ipv4 = address.sin_addr.s_addr;
                have_ipv4 = true;
            }

            if (count < maxSockets)
            {
                address.sin_port = htons (static_cast<uint16_t> (port));
                const int sock = mdns_socket_open_ipv4 (&address);
                if (sock < 0)
                {
                    firstIpv4 = false;
                    continue;
                }
                sockets[count++] = sock;
            }

            char text[128];
            LogMessage() << "Local IPv4 address: " << ipv4AddressToString (text, sizeof (text), address, sizeof (address)) << "\n";
            firstIpv4 = false;
        }
    }

    freeifaddrs (list);
    return count;
}

// A running responder is stopped first and one that ended by itself is joined, because assigning
// to a joinable std::thread terminates the program. running is set before the thread starts, so
// the thread's loop does not find it cleared.
void mDNS::startService()
{
    if (running.load())
        stopResponder();
    else if (service_thread.joinable())
        service_thread.join();

    running.store (true);
    service_thread = std::thread ([this] { serviceThreadBody(); });
}

void mDNS::stopResponder()
{
    // Cleared before the wake-up, so the responder's loop test fails as soon as its poll returns;
    // without the wake-up, the join could wait up to kServiceWaitMs.
    running.store (false);
    // Our own services query, looped back through multicast, ends the thread's wait at once.
    executeDiscovery();

    if (service_thread.joinable())
        service_thread.join();
}

void mDNS::serviceThreadBody()
{
    // Called with no room for sockets, only to record and log the local addresses for the service
    // built below.
    openClientSockets (nullptr, 0, 0);

    auto addresses = getIPAddresses();
    // With no other IPv4 address, the responder still listens on 127.0.0.1.
    if (addresses.empty())
        addresses.push_back (htonl (INADDR_LOOPBACK));

    std::array<int, kMaxSockets> sockets {};
    int count = 0;

    // One socket on port 5353 for each IPv4 address, then one IPv6 socket on the wildcard address;
    // sockets that fail to open are left out.
    for (const auto address : addresses)
    {
        if (count >= kMaxSockets)
            break;

        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons (kMdnsPort);
        local.sin_addr.s_addr = address;
        const int sock = mdns_socket_open_ipv4 (&local);
        if (sock >= 0)
            sockets[static_cast<size_t> (count++)] = sock;
    }

    if (count < kMaxSockets)
    {
        sockaddr_in6 local {};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons (kMdnsPort);
        local.sin6_addr = in6addr_any;
        const int sock = mdns_socket_open_ipv6 (&local);
        if (sock >= 0)
            sockets[static_cast<size_t> (count++)] = sock;
    }

    // Clearing running here makes the destructor and startService join this thread rather than
    // stop it.
    if (count == 0)
    {
        LogMessage() << "Error: Failed to open any client sockets"
                     << "\n";
        running.store (false);
        return;
    }

    LogMessage() << "Opened " << count << " socket"
                 << "s"
                 << " for mDNS service\n";
    LogMessage() << "Service mDNS: " << service_type << ":" << service_port << "\n";
    LogMessage() << "Hostname: " << host_name << "\n";

    std::vector<uint8_t> buffer (kReceiveCapacity);
    // Settings and addresses are copied once, so later changes to host_name or to the recorded
    // addresses do not reach a running responder.
    AdvertisedService service;
    service.service_type = service_type;
    service.host_name = host_name;
    service.port = service_port;
    {
        const std::scoped_lock guard (address_lock);
        service.address_ipv4 = have_ipv4 ? local_ipv4 : 0;
        if (have_ipv6)
            service.address_ipv6 = local_ipv6;
    }

    auto set = pollSet (sockets.data(), count);

    while (running.load())
    {
        // Any poll error, EINTR included, ends the responder; a timeout just rechecks running.
        if (poll (set.data(), set.size(), kServiceWaitMs) < 0)
            break;

        // Each datagram gets its own SocketOutput, so answers leave from the socket that received
        // the question and go to that sender or that socket's group.
        receiveFromReadable (set, buffer.data(), [&] (int sock, size_t size, const sockaddr* from, socklen_t fromLength) {
            SocketOutput output (sock, from, fromLength);
            mdns_handle_query (buffer.data(), size, from, fromLength, service, output);
        });
    }

    closeAll (sockets.data(), count);
    LogMessage() << "Closed socket "
                 << "s"
                 << "\n";
}

// Uses fresh ephemeral-port sockets, sends the services query on each one, and reads only the
// replies already queued.
void mDNS::executeDiscovery()
{
    std::array<int, kMaxSockets> sockets {};
    const int count = openClientSockets (sockets.data(), kMaxSockets, 0);
    if (count <= 0)
    {
        LogMessage() << "Failed to open any client sockets"
                     << "\n";
        return;
    }

    LogMessage() << "Opened " << count << " socket"
                 << "s"
                 << " for DNS-SD\n";
    LogMessage() << "Sending DNS-SD discovery\n";

    for (int i = 0; i < count; ++i)
    {
        const int sock = sockets[static_cast<size_t> (i)];
        const auto family = socketFamily (sock);
        // A socket whose family cannot be read or whose send fails is logged and kept, so it is
        // still drained below.
        if (family == AF_UNSPEC || SocketOutput::sendToGroup (sock, family, mdns_services_query.data(), mdns_services_query.size()) < 0)
            LogMessage() << "Failed to send DNS-DS discovery: " << std::strerror (errno) << " \n";
    }

    LogMessage() << "Reading DNS-SD replies\n";

    std::vector<uint8_t> buffer (kReceiveCapacity);
    auto set = pollSet (sockets.data(), count);

    // Zero-timeout polls: each pass reads at most one datagram per socket. The loop ends at the
    // first pass with nothing waiting, or after 64 passes, i.e. at most 64 datagrams per socket.
    for (int pass = 0; pass < kMaxDrainPasses; ++pass)
    {
        if (poll (set.data(), set.size(), 0) <= 0)
            break;

        receiveFromReadable (set, buffer.data(), [&] (int sock, size_t size, const sockaddr* from, socklen_t fromLength) {
            SocketOutput output (sock, from, fromLength);
            mdns_handle_services_reply (buffer.data(), size, from, fromLength, output);
        });
    }

    closeAll (sockets.data(), count);
    LogMessage() << "Closed socket"
                 << "s"
                 << "\n";
}

// Opens client sockets, sends one query per socket, then reads replies until the window closes or
// cancel is set.
void mDNS::queryService (const std::string& serviceType, const std::atomic<bool>* cancel)
{
    std::array<int, kMaxSockets> sockets {};
    int count = openClientSockets (sockets.data(), kMaxSockets, 0);

    if (count <= 0)
    {
        LogMessage() << "Failed to open any client sockets"
                     << "\n";

        const int sock = socket (AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in loopback {};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons (kMdnsPort);
        loopback.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (sock < 0 || connect (sock, reinterpret_cast<const sockaddr*> (&loopback), sizeof (loopback)) != 0)
        {
            LogMessage() << "Failed to bind to port " << kMdnsPort << "\n";
            if (sock >= 0)
                close (sock);
            return;
        }

        sockets[0] = sock;
        count = 1;
    }

    LogMessage() << "Opened " << count << " socket"
                 << "s"
                 << " for mDNS query\n";
    std::vector<uint8_t> buffer (kReceiveCapacity);
    LogMessage() << "Sending mDNS query: " << serviceType << "\n";

    for (int i = 0; i < count; ++i)
    {
        const int sock = sockets[static_cast<size_t> (i)];
        uint16_t ownPort = 0;
        const auto family = socketFamily (sock, &ownPort);
        // A socket on the mDNS port itself hears multicast answers; others ask for unicast.
        const uint16_t rclass = ownPort == kMdnsPort ? kClassIn : static_cast<uint16_t> (kUnicastResponse | kClassIn);
        // The message is built per socket because its class can differ; e.g. an ephemeral socket
        // sends class 0x8001, which is written as the bytes 0x80 0x01.
        const auto message = mdns_query_build (serviceType, rclass);

        if (message.empty() || family == AF_UNSPEC || SocketOutput::sendToGroup (sock, family, message.data(), message.size()) < 0)
            LogMessage() << "Failed to send mDNS query: " << std::strerror (errno) << "\n";
    }

    LogMessage() << "Reading mDNS query replies\n";

    auto set = pollSet (sockets.data(), count);
    // The window starts only after every query is sent. left gives the time remaining, and replied
    // is told after each batch of received datagrams.
    ReplyWindow window (ReplyWindow::Clock::now());

    // With a null cancel, only the window ends the loop.
    while (cancel == nullptr || ! cancel->load())
    {
        const auto left = window.left (ReplyWindow::Clock::now());
        if (left <= std::chrono::milliseconds (0))
            break;

        // The wait is cut into slices so that a cancel ends the window promptly.
        const int ready = poll (set.data(), set.size(), static_cast<int> (std::min (left, kCancelCheck).count()));
        // A poll error ends the wait; a timeout loops back to recheck cancel and the window.
        if (ready < 0)
            break;
        if (ready == 0)
            continue;

        receiveFromReadable (set, buffer.data(), [&] (int sock, size_t size, const sockaddr* from, socklen_t fromLength) {
            SocketOutput output (sock, from, fromLength);
            mdns_handle_query_reply (buffer.data(), size, from, fromLength, output);
        });
        window.replied (ReplyWindow::Clock::now());
    }

    closeAll (sockets.data(), count);
    LogMessage() << "Closed socket"
                 << "s"
                 << "\n";
}

} // namespace mdns_cpp
