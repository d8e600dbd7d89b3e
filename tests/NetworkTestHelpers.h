#pragma once

// For the tests that talk over sockets or to other programs: waiting on conditions with a
// deadline, plain loopback UDP sockets that take no part in what is under test, and programs
// run beside the test (the engine stand-in, liblo's tools).

#include "ChildProcess.h"

#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_helpers
{
using Bytes = std::vector<uint8_t>;

constexpr auto kDeadline = std::chrono::seconds (10);

// Runs the message loop (the test thread is JUCE's message thread) until `done` holds or the
// deadline passes; returns whether it holds.
template <typename Predicate>
bool pumpMessagesUntil (Predicate done, std::chrono::milliseconds deadline = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// Waits without the message loop, for conditions that other threads make true.
template <typename Predicate>
bool waitForCondition (Predicate done, std::chrono::milliseconds deadline = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A blocking IPv4 UDP socket bound to `address`:`port` (port 0: any).
class UdpSocket
{
public:
    explicit UdpSocket (const std::string& address = "127.0.0.1", int port = 0, bool reuse = false)
    {
        fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;

        if (reuse)
        {
            const int on = 1;
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof (on));
        }

        sockaddr_in local = makeAddress (address, port);
        if (::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
        {
            ::close (fd);
            fd = -1;
        }
    }

    ~UdpSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }

    UdpSocket (const UdpSocket&) = delete;
    UdpSocket& operator= (const UdpSocket&) = delete;

    bool isBound() const noexcept { return fd >= 0; }

    int port() const
    {
        sockaddr_in bound {};
        socklen_t length = sizeof (bound);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&bound), &length);
        return ntohs (bound.sin_port);
    }

    bool sendTo (const std::string& address, int port, const Bytes& bytes) const
    {
        sockaddr_in to = makeAddress (address, port);
        return ::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to)) == static_cast<ssize_t> (bytes.size());
    }

    std::optional<Bytes> receive (std::chrono::milliseconds timeout = kDeadline) const
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, static_cast<int> (timeout.count())) <= 0)
            return std::nullopt;

        Bytes buffer (65536);
        const auto n = ::recv (fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            return std::nullopt;
        buffer.resize (static_cast<size_t> (n));
        return buffer;
    }

    static sockaddr_in makeAddress (const std::string& address, int port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (static_cast<uint16_t> (port));
        ::inet_pton (AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }

private:
    int fd = -1;
};
// A program run beside the test (the engine stand-in, oscdump, ...), with its standard input
// written line by line and its standard output read line by line. Ended with SIGTERM when
// the test is done with it.
using qtools::ChildProcess;
using qtools::runProgram;
} // namespace testing_helpers
