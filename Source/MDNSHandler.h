#pragma once

#include "mdns/mDNS.h"
#include "uLocker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One engine found on the network.
struct RemoteInfo
{
    std::string ipAddress; // IPv4, dotted
};

// The computer's IPv4 addresses as text, loopback included; "127.0.0.1" alone when the
// interface list cannot be read.
std::vector<std::string> getIPAddresses();

// Engine discovery: advertises the plug-in over mDNS/DNS-SD, asks for engines at start and
// whenever an engine asks for plug-ins, and hands what it found to its owner. It learns what
// the mDNS code sees only from its log lines.
//
// Searches run one after another on the find thread. A question for plug-ins never waits for
// a search: however many come while one runs, they ask for one more search after it.
//
// The owner (the controller) is given at construction, while it is itself being built, and
// must call ownerReady() once it is fully constructed: a search that finds engines before then
// waits for it (or for shutdown) before handing them over. Once shutdown() has begun nothing is
// handed over any more; call it before the owner starts tearing itself down, and not while
// holding the lock that the owner's FoundRemotes takes.
class MDNSHandler final
{
public:
    class Owner
    {
    public:
        virtual ~Owner() = default;
        // Called on the find thread with discovery's lock held; the list is never empty.
        virtual void FoundRemotes (const std::vector<RemoteInfo>& remotes) = 0;
    };

    // What the run and find threads use from their surroundings; tests replace it to drive
    // them by hand.
    struct Environment
    {
        std::function<std::vector<std::string>()> addresses = getIPAddresses;
        // The run thread's pauses. Empty: a wait that shutdown ends at once.
        std::function<void (std::chrono::milliseconds)> sleep;
        // Sees every line that reaches the sink, before the handler acts on it.
        std::function<void (const std::string&)> observeLine;
        // One search: asks for the service type and reads the replies until the reply window
        // closes or cancel is set. Empty: asks the network (mdns_cpp::mDNS::queryService).
        std::function<void (const std::string& serviceType, const std::atomic<bool>& cancel)> search;
    };

    enum class LineKind
    {
        other,
        pluginQuestion, // an IPv4 peer asks for plug-ins
        remoteAnswer    // an IPv4 engine answered a search; address holds it
    };

    // Reads one log line the way the sink does.
    static LineKind classifyLine (const std::string& line, std::string& address);

    static constexpr uint16_t kDefaultPort = 5357;
    static constexpr const char* kRemoteServiceType = "_qvremote._udp.local.";
    static constexpr const char* kPluginServiceType = "_qvplugin._udp.local.";
    static constexpr std::chrono::milliseconds kPollInterval { 100 };
    static constexpr std::chrono::milliseconds kSettleTime { 5000 };
    // Engines kept from one search: the first is the one targeted, and a peer may answer
    // with as many records as it likes.
    static constexpr size_t kMaxFoundRemotes = 16;

    explicit MDNSHandler (Owner& owner);
    MDNSHandler (Owner& owner, Environment environment);
    ~MDNSHandler();

    MDNSHandler (const MDNSHandler&) = delete;
    MDNSHandler& operator= (const MDNSHandler&) = delete;

    // Take effect at the next start or restart of the responder.
    void setServiceHostname (const std::string& hostname);
    void setServicePort (uint16_t port);
    void setServiceName (const std::string& serviceName);

    // Raises the start request: the run thread starts the responder with the settings.
    void requestStart() noexcept { m_start.store (true); }

    // The owner has finished its construction; found engines may be handed over from now on.
    void ownerReady();

    // Detaches the log sink, ends the threads and stops the responder; safe to call twice.
    void shutdown();

    // The log sink: reacts to a plug-in question seen by the responder and records engines.
    void handleLogLine (const std::string& line);

private:
    void findLoop();
    void findRemotes();
    void runLoop();
    void pause (std::chrono::milliseconds duration);
    void requestSearch();

    std::string m_hostname;
    uint16_t m_port = kDefaultPort;
    std::string m_serviceName;
    std::vector<RemoteInfo> m_foundRemotes;
    std::once_flag m_startOnce;
    std::thread m_findThread;
    std::thread m_runThread;
    uLocker m_lock;
    std::atomic<bool> m_start { false };
    std::atomic<bool> m_restart { false };
    std::atomic<bool> m_quit { false };
    mdns_cpp::mDNS m_mdns;

    Owner& m_owner;
    Environment m_environment;
    std::mutex m_ownerMutex; // with m_ownerReady and m_quit: hand-over against shutdown
    std::condition_variable m_ownerChanged;
    bool m_ownerReady = false;
    std::mutex m_searchMutex; // with m_searchWanted and m_quit: requests to the find thread
    std::condition_variable m_searchRequested;
    bool m_searchWanted = true; // the first search, at construction
    std::mutex m_pauseMutex;    // with m_quit: the run thread's pauses against shutdown
    std::condition_variable m_pauseEnded;
};
