#pragma once

// For the tests that talk over sockets or to other programs: waiting on conditions with a
// deadline, plain loopback UDP sockets that take no part in what is under test, and programs
// run beside the test (the engine stand-in, liblo's tools).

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
class ChildProcess
{
public:
    explicit ChildProcess (const std::vector<std::string>& arguments)
    {
        int in[2] = { -1, -1 };
        int out[2] = { -1, -1 };
        // Close-on-exec, so that no other child keeps these pipes (or their ends) open.
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);

        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        if (::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);

        ::close (in[0]);
        ::close (out[1]);
        input = in[1];
        output = out[0];
    }

    ~ChildProcess()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            wait();
        }
        for (const int fd : { input, output })
            if (fd >= 0)
                ::close (fd);
    }

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    bool isRunning() const noexcept { return pid > 0; }

    bool writeLine (const std::string& line) const
    {
        const auto text = line + "\n";
        return ::write (input, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    }

    // Reads standard output until a line satisfies `matches`; returns that line.
    std::optional<std::string> waitForLine (const std::function<bool (const std::string&)>& matches,
                                            std::chrono::milliseconds deadline = kDeadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (size_t next = 0;;)
        {
            for (; next < lines.size(); ++next)
                if (matches (lines[next]))
                    return lines[next++];

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ! readSome (left))
                return std::nullopt;
        }
    }

    std::optional<std::string> waitForText (const std::string& text, std::chrono::milliseconds deadline = kDeadline)
    {
        return waitForLine ([&] (const std::string& l) { return l.find (text) != std::string::npos; }, deadline);
    }

    // Waits for the program to end by itself; returns its exit status, or -1.
    int wait()
    {
        int status = 0;
        if (pid <= 0 || ::waitpid (pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    std::vector<std::string> lines; // every line read so far

private:
    bool readSome (std::chrono::milliseconds timeout)
    {
        pollfd p { output, POLLIN, 0 };
        if (::poll (&p, 1, static_cast<int> (timeout.count())) <= 0)
            return false;

        char chunk[4096];
        const auto n = ::read (output, chunk, sizeof (chunk));
        if (n <= 0)
            return false;

        partial.append (chunk, static_cast<size_t> (n));
        for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
        {
            lines.push_back (partial.substr (0, end));
            partial.erase (0, end + 1);
        }
        return true;
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string partial;
};

// Runs a program to its end; returns its exit status (-1 when it could not run).
inline int runProgram (const std::vector<std::string>& arguments)
{
    ChildProcess child (arguments);
    return child.wait();
}
} // namespace testing_helpers
