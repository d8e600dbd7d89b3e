#pragma once

// The engine's behaviour without its sockets: what it records, what it answers and when, and
// its control commands. Time comes in from outside, so tests drive it by hand.

#include "EngineModel.h"
#include "OscCodec.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin
{
using Clock = std::chrono::steady_clock;

struct Endpoint
{
    std::string address;
    int port = 0;

    std::string toString() const { return address + ":" + std::to_string (port); }
};

class Transport
{
public:
    virtual ~Transport() = default;

    // Sends one datagram from the engine's own socket, or from a socket bound to
    // `fromAddress` when that is not empty. On failure, says why in `error`.
    virtual bool send (const Bytes& bytes, const Endpoint& to, const std::string& fromAddress, std::string& error) = 0;
};

// Writes one line per event to every sink: datagrams in and out with a time stamp (seconds
// since the start), readable and in hex; "# " before information and "! " before errors.
class Recorder
{
public:
    using Sink = std::function<void (const std::string& line)>;

    explicit Recorder (Clock::time_point start, bool withHex = true);

    void addSink (Sink sink);

    // Without datagram lines only information and errors are written, and a datagram costs no
    // formatting: for floods, where the count command tells what arrived.
    void setDatagramLines (bool on) noexcept { m_datagramLines = on; }

    void datagramIn (Clock::time_point when, const Endpoint& from, const Bytes& bytes, const std::string& note);
    void datagramOut (Clock::time_point when, const Endpoint& to, const std::string& fromAddress, const Bytes& bytes, const std::string& note);
    void info (const std::string& text);
    void error (const std::string& text);

private:
    void datagram (Clock::time_point when, const std::string& head, const Bytes& bytes, const std::string& note);
    void write (const std::string& line);

    Clock::time_point m_start;
    bool m_withHex;
    bool m_datagramLines = true;
    std::vector<Sink> m_sinks;
};

enum class Mode
{
    Silent, // records only
    Echo,   // sends back every datagram as it came
    Model   // keeps each object's state and answers object requests with it
};

std::optional<Mode> modeFromName (const std::string& name);
const char* modeName (Mode mode);

struct EngineOptions
{
    Mode mode = Mode::Model;
    int replyPort = 5342;
    std::string replyAddress; // empty: the address the datagrams come from
    int delayMs = 0;          // before each echo or answer
};

class Engine
{
public:
    Engine (EngineOptions options, Transport& transport, Recorder& recorder);

    // One datagram from the plug-in side.
    void receive (const Bytes& bytes, const Endpoint& from, Clock::time_point now);

    // One control line. It runs at once unless a "wait" before it holds it back.
    void command (const std::string& line, Clock::time_point now);

    // Sends the delayed replies and runs the held-back commands whose time has come.
    void advance (Clock::time_point now);

    // When advance next has something to do.
    std::optional<Clock::time_point> nextDue() const;

    bool quitRequested() const noexcept { return m_quit; }
    Mode mode() const noexcept { return m_options.mode; }
    bool isMuted() const noexcept { return m_muted; }
    EngineModel& model() noexcept { return m_model; }

    static std::string help();

private:
    struct Outgoing
    {
        Bytes bytes;
        Endpoint to;
        std::string fromAddress;
        std::string note;
    };

    void runCommand (const std::vector<std::string>& words, Clock::time_point now);
    void sendNow (const Outgoing& out, Clock::time_point now);
    void reply (Outgoing out, Clock::time_point now);
    Endpoint replyTarget (const std::string& senderAddress) const;

    EngineOptions m_options;
    Transport& m_transport;
    Recorder& m_recorder;
    EngineModel m_model;

    uint64_t m_datagramsIn = 0;
    uint64_t m_datagramsOut = 0;
    bool m_muted = false;
    bool m_quit = false;
    std::string m_lastSender;
    std::multimap<Clock::time_point, Outgoing> m_delayed; // equal times keep their order
    std::deque<std::string> m_heldCommands;
    Clock::time_point m_heldUntil {};
};
} // namespace standin
