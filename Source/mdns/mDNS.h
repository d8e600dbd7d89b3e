#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace mdns_cpp
{

// Advertises one DNS-SD service over Multicast DNS on a thread of its own, and asks the network
// for services. What it sees exists only as log lines (see logger.h).
class mDNS final
{
public:
    mDNS() = default;
    ~mDNS();

    mDNS (const mDNS&) = delete;
    mDNS& operator= (const mDNS&) = delete;

    // Opens up to maxSockets client sockets on the given local port (0: ephemeral) and records
    // the host's first IPv4 and IPv6 addresses on the way; returns the number opened.
    int openClientSockets (int* sockets, int maxSockets, int port);

    // (Re)starts the responder thread with the settings below.
    void startService();

    // Stops the responder and waits for its thread.
    void stopResponder();

    // Sends the services enumeration on every client socket and reads what already arrived.
    void executeDiscovery();

    // Asks for one service type and reads replies until a second passes without any, three
    // seconds have passed (ReplyWindow), or cancel is set.
    void queryService (const std::string& serviceType, const std::atomic<bool>* cancel = nullptr);

    // Written only while the responder is stopped; read once when its thread starts.
    std::string host_name { "host" };
    std::string service_type { "_service._udp.local." };
    uint16_t service_port = 0;

    // The service thread is wanted; cleared to stop it.
    std::atomic<bool> running { false };

private:
    void serviceThreadBody();

    bool have_ipv4 = false;
    bool have_ipv6 = false;
    uint32_t local_ipv4 = 0;
    std::array<uint8_t, 16> local_ipv6 {};
    std::thread service_thread;
    std::mutex address_lock;
};

} // namespace mdns_cpp
