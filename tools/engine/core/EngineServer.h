#pragma once

// The engine on real sockets: one thread that waits for datagrams, control lines and due
// replies, and hands them to Engine. Runs as the quorvane-engine program, or inside a test.

#include "Engine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin
{
class UdpTransport final : public Transport
{
public:
    explicit UdpTransport (int engineSocket)
        : m_engineSocket (engineSocket)
    {
    }
    ~UdpTransport() override;

    bool send (const Bytes& bytes, const Endpoint& to, const std::string& fromAddress, std::string& error) override;

private:
    int m_engineSocket;
    std::map<std::string, int> m_fromSockets; // one per other local address, made when first used
};

class EngineServer
{
public:
    struct Options
    {
        std::string bindAddress = "0.0.0.0";
        int port = 5341;
        int receiveBuffer = 0; // SO_RCVBUF in bytes; 0 keeps the system's default
        EngineOptions engine;
    };

    EngineServer (Options options, Recorder& recorder);
    ~EngineServer();

    EngineServer (const EngineServer&) = delete;
    EngineServer& operator= (const EngineServer&) = delete;

    // Binds the engine's port (without address reuse: a port in use is an error).
    bool open (std::string& error);
    int boundPort() const noexcept { return m_boundPort; }

    // Runs on the calling thread until "quit" or stop(). Control lines come from
    // `controlFd` (-1: none; its end leaves the engine running) and from post().
    void run (int controlFd = -1);

    // From any thread, and stop() also from a signal handler.
    void post (const std::string& line);
    void stop() noexcept;

private:
    void wake() noexcept;

    Options m_options;
    Recorder& m_recorder;
    int m_socket = -1;
    int m_boundPort = 0;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stop { false };
    std::mutex m_postedMutex;
    std::vector<std::string> m_posted;
};
} // namespace standin
