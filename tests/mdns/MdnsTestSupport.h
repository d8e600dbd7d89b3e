#pragma once

// Shared fixtures of the discovery tests: addresses, hand-built packets, recorded output and
// recorded log lines with waits that have deadlines.

#include "mdns/basics.h"
#include "mdns/logger.h"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mdns_test
{

struct Sender
{
    sockaddr_storage storage {};
    socklen_t length = 0;

    const sockaddr* address() const noexcept { return reinterpret_cast<const sockaddr*> (&storage); }

    static Sender ipv4 (const char* text, uint16_t port)
    {
        Sender sender;
        auto* address = reinterpret_cast<sockaddr_in*> (&sender.storage);
        address->sin_family = AF_INET;
        address->sin_port = htons (port);
        inet_pton (AF_INET, text, &address->sin_addr);
        sender.length = sizeof (sockaddr_in);
        return sender;
    }

    static Sender ipv6 (const char* text, uint16_t port)
    {
        Sender sender;
        auto* address = reinterpret_cast<sockaddr_in6*> (&sender.storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons (port);
        inet_pton (AF_INET6, text, &address->sin6_addr);
        sender.length = sizeof (sockaddr_in6);
        return sender;
    }
};

// "c0 0c 00 0c" and the like: golden bytes written out as data.
inline std::vector<uint8_t> hexBytes (const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char c : text)
    {
        if (std::isxdigit (static_cast<unsigned char> (c)) == 0)
            continue;
        digits += c;
        if (digits.size() == 2)
        {
            bytes.push_back (static_cast<uint8_t> (std::stoul (digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

// Builds DNS messages by hand, field by field.
class Packet
{
public:
    Packet& header (uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional)
    {
        return u16 (id).u16 (flags).u16 (questions).u16 (answers).u16 (authority).u16 (additional);
    }

    Packet& u16 (uint16_t value)
    {
        bytes.push_back (static_cast<uint8_t> (value >> 8));
        bytes.push_back (static_cast<uint8_t> (value & 0xFF));
        return *this;
    }

    Packet& u32 (uint32_t value) { return u16 (static_cast<uint16_t> (value >> 16)).u16 (static_cast<uint16_t> (value & 0xFFFF)); }

    Packet& raw (const std::vector<uint8_t>& data)
    {
        bytes.insert (bytes.end(), data.begin(), data.end());
        return *this;
    }

    // Dotted text as labels; with terminate false the name goes on (a pointer follows).
    Packet& name (const std::string& dotted, bool terminate = true)
    {
        size_t start = 0;
        while (start < dotted.size())
        {
            auto stop = dotted.find ('.', start);
            if (stop == std::string::npos)
                stop = dotted.size();
            bytes.push_back (static_cast<uint8_t> (stop - start));
            bytes.insert (bytes.end(), dotted.begin() + static_cast<long> (start), dotted.begin() + static_cast<long> (stop));
            start = stop + 1;
        }
        if (terminate)
            bytes.push_back (0);
        return *this;
    }

    Packet& pointer (uint16_t offset) { return u16 (static_cast<uint16_t> (0xC000 | offset)); }

    Packet& question (const std::string& dotted, uint16_t type, uint16_t rclass) { return name (dotted).u16 (type).u16 (rclass); }

    // A record whose owner was written just before; data given as bytes.
    Packet& record (uint16_t type, uint16_t rclass, uint32_t ttl, const std::vector<uint8_t>& data)
    {
        u16 (type).u16 (rclass).u32 (ttl).u16 (static_cast<uint16_t> (data.size()));
        return raw (data);
    }

    size_t size() const noexcept { return bytes.size(); }

    std::vector<uint8_t> bytes;
};

// What a handler produced, in order.
class RecordingOutput final : public mdns_cpp::Output
{
public:
    struct Sent
    {
        std::vector<uint8_t> bytes;
        Destination destination;
    };

    void log (const std::string& line) override
    {
        lines.push_back (line);
        events.push_back ("log");
    }

    void send (const uint8_t* data, size_t size, Destination destination) override
    {
        sent.push_back ({ std::vector<uint8_t> (data, data + size), destination });
        events.push_back ("send");
    }

    std::vector<std::string> lines;
    std::vector<Sent> sent;
    std::vector<std::string> events;
};

// Collects log lines from any thread; tests wait for a line with a deadline.
class LineRecorder
{
public:
    void record (const std::string& line)
    {
        {
            const std::scoped_lock guard (mutex);
            lines.push_back (line);
        }
        changed.notify_all();
    }

    // Waits until at least count lines satisfy the predicate; false at the deadline.
    bool waitFor (const std::function<bool (const std::string&)>& predicate, size_t count = 1, std::chrono::milliseconds deadline = std::chrono::seconds (20))
    {
        std::unique_lock guard (mutex);
        return changed.wait_for (guard, deadline, [&] { return countLocked (predicate) >= count; });
    }

    bool waitForLine (const std::string& line, size_t count = 1, std::chrono::milliseconds deadline = std::chrono::seconds (20))
    {
        return waitFor ([&] (const std::string& l) { return l == line; }, count, deadline);
    }

    size_t count (const std::function<bool (const std::string&)>& predicate)
    {
        const std::scoped_lock guard (mutex);
        return countLocked (predicate);
    }

    std::vector<std::string> snapshot()
    {
        const std::scoped_lock guard (mutex);
        return lines;
    }

    // Makes this recorder the mDNS code's log sink.
    void install()
    {
        mdns_cpp::Logger::setLoggerSink ([this] (const std::string& line) { record (line); });
    }

private:
    size_t countLocked (const std::function<bool (const std::string&)>& predicate) const
    {
        size_t found = 0;
        for (const auto& line : lines)
            if (predicate (line))
                ++found;
        return found;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

inline std::function<bool (const std::string&)> startsWith (std::string prefix)
{
    return [prefix = std::move (prefix)] (const std::string& line) { return line.rfind (prefix, 0) == 0; };
}

inline std::function<bool (const std::string&)> contains (std::string part)
{
    return [part = std::move (part)] (const std::string& line) { return line.find (part) != std::string::npos; };
}

// An engine on the network that answers questions for its service type as our responder does,
// without writing log lines: the one sink of the process belongs to the code under test.
class SilentEngine
{
public:
    explicit SilentEngine (const std::string& serviceType = "_qvremote._udp.local.", const std::string& host = "engine", uint16_t port = 5341);
    ~SilentEngine();

    SilentEngine (const SilentEngine&) = delete;
    SilentEngine& operator= (const SilentEngine&) = delete;

    bool listening() const noexcept { return sock >= 0; }

    // Questions it has answered so far.
    int answered() const noexcept { return answers.load(); }

private:
    int sock = -1;
    std::atomic<bool> stop { false };
    std::atomic<int> answers { 0 };
    std::thread thread;
};

// A peer on the mDNS port that, once it has heard a question, sends the same answer to the
// asker every 50 ms until stopped, keeping a search's reply window open.
class ChattyPeer
{
public:
    explicit ChattyPeer (std::vector<uint8_t> answerToSend);
    ~ChattyPeer();

    ChattyPeer (const ChattyPeer&) = delete;
    ChattyPeer& operator= (const ChattyPeer&) = delete;

    bool listening() const noexcept { return sock >= 0; }
    void stop();

private:
    void run();

    std::vector<uint8_t> answer;
    int sock = -1;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// Runs a shell command inside the test's own network namespace; its exit status.
int runInNamespace (const std::string& command);

} // namespace mdns_test
