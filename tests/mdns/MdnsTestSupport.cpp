/*
 * Runs peers on the loopback mDNS port for the discovery tests. SilentEngine binds a socket
 * through mdns_socket_open_ipv4, and a thread passes each received datagram to mdns_handle_query
 * with a SendOnly output. SendOnly sends replies either back to the asker or to the IPv4 mDNS
 * group, counting each one. ChattyPeer remembers its first asker and resends a fixed answer every
 * 50 ms. Both stop by setting an atomic flag, joining the thread, then closing the socket.
 * runInNamespace runs shell commands only when the namespace variable is set.
 */
#include "MdnsTestSupport.h"

#include "mdns/responder.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace mdns_test
{

namespace
{
class SendOnly final : public mdns_cpp::Output
{
public:
    SendOnly (int socketToUse, const sockaddr* sender, socklen_t senderLength, std::atomic<int>& sentCount)
        : sock (socketToUse)
        , from (sender)
        , fromLength (senderLength)
        , count (sentCount)
    {
    }

    void log (const std::string&) override {}

    void send (const uint8_t* data, size_t size, Destination destination) override
    {
        sockaddr_in group {};
        group.sin_family = AF_INET;
        group.sin_port = htons (mdns_cpp::kMdnsPort);
        group.sin_addr.s_addr = htonl (mdns_cpp::kMdnsGroupIpv4);
        if (destination == Destination::sender)
            sendto (sock, data, size, 0, from, fromLength);
        else
            sendto (sock, data, size, 0, reinterpret_cast<const sockaddr*> (&group), sizeof (group));
        // Counts every send call, whatever sendto returns; answered() reports this count.
        ++count;
    }

private:
    int sock;
    const sockaddr* from;
    socklen_t fromLength;
    std::atomic<int>& count;
};
} // namespace

SilentEngine::SilentEngine (const std::string& serviceType, const std::string& host, uint16_t port)
{
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons (mdns_cpp::kMdnsPort);
    local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    sock = mdns_cpp::mdns_socket_open_ipv4 (&local);
    if (sock < 0)
        return;

    mdns_cpp::AdvertisedService service;
    service.service_type = serviceType;
    service.host_name = host;
    service.address_ipv4 = htonl (INADDR_LOOPBACK);
    service.port = port;

    // The service is captured by value, so the thread owns its copy; the thread starts only after
    // sock is valid.
    thread = std::thread ([this, service] {
        pollfd entry { sock, POLLIN, 0 };
        while (! stop.load())
        {
            // The 50 ms timeout makes the loop recheck stop at least that often, which bounds how
            // long the destructor's join waits.
            if (poll (&entry, 1, 50) <= 0)
                continue;
            uint8_t buffer[2048];
            sockaddr_storage from {};
            socklen_t fromLength = sizeof (from);
            const auto received = recvfrom (sock, buffer, sizeof (buffer), 0, reinterpret_cast<sockaddr*> (&from), &fromLength);
            if (received <= 0)
                continue;
            // A new SendOnly for each datagram, since it points at this datagram's sender address.
            SendOnly output (sock, reinterpret_cast<const sockaddr*> (&from), fromLength, answers);
            mdns_cpp::mdns_handle_query (buffer, static_cast<size_t> (received), reinterpret_cast<const sockaddr*> (&from), fromLength, service, output);
        }
    });
}

SilentEngine::~SilentEngine()
{
    // Stop and join come before close, so the thread never uses a closed socket.
    stop.store (true);
    if (thread.joinable())
        thread.join();
    if (sock >= 0)
        close (sock);
}

ChattyPeer::ChattyPeer (std::vector<uint8_t> answerToSend)
    : answer (std::move (answerToSend))
{
    sockaddr_in mdnsPort {};
    mdnsPort.sin_family = AF_INET;
    mdnsPort.sin_port = htons (mdns_cpp::kMdnsPort);
    // sin_addr stays zero, binding the wildcard address on the mDNS port.
    sock = mdns_cpp::mdns_socket_open_ipv4 (&mdnsPort);
    if (sock >= 0)
        thread = std::thread ([this] { run(); });
}

ChattyPeer::~ChattyPeer()
{
    stop();
    if (sock >= 0)
        close (sock);
}

void ChattyPeer::stop()
{
    stopping.store (true);
    if (thread.joinable())
        thread.join();
}

void ChattyPeer::run()
{
    sockaddr_storage asker {};
    socklen_t askerLength = 0;
    while (! stopping.load())
    {
        uint8_t buffer[2048];
        sockaddr_storage from {};
        socklen_t length = sizeof (from);
        // The socket is non-blocking, so recvfrom returns at once; only the first sender is kept
        // as the asker.
        if (recvfrom (sock, buffer, sizeof (buffer), 0, reinterpret_cast<sockaddr*> (&from), &length) > 0 && askerLength == 0)
        {
            asker = from;
            askerLength = length;
        }
        if (askerLength != 0)
            sendto (sock, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*> (&asker), askerLength);
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

int runInNamespace (const std::string& command)
{
    // Every test binary runs under tests/netns-run; never touch a real interface.
    const char* inside = std::getenv ("QUORVANE_NETNS");
    // Returns -1 unless the variable is exactly "1"; otherwise it returns std::system's status.
    if (inside == nullptr || std::string (inside) != "1")
        return -1;
    return std::system (command.c_str());
}

} // namespace mdns_test
