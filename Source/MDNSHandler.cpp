#include "MDNSHandler.h"

#include "mdns/logger.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <regex>

namespace
{
// Searches are process-wide: one at a time, whichever handler starts it.
std::atomic<bool> busy { false };
} // namespace

std::vector<std::string> getIPAddresses()
{
    std::vector<std::string> addresses { "127.0.0.1" };
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) < 0)
        return addresses;

    addresses.clear();
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;

        char text[16];
        if (inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (entry->ifa_addr)->sin_addr, text, sizeof (text)) != nullptr)
            addresses.emplace_back (text);
    }

    freeifaddrs (list);
    return addresses;
}

MDNSHandler::MDNSHandler (Owner& owner)
    : MDNSHandler (owner, Environment {})
{
}

MDNSHandler::MDNSHandler (Owner& owner, Environment environment)
    : m_owner (owner)
    , m_environment (std::move (environment))
{
    mdns_cpp::Logger::setLoggerSink ([this] (const std::string& line) { handleLogLine (line); });

    std::call_once (m_startOnce, [this] {
        m_findThread = std::thread ([this] { findLoop(); });
        m_runThread = std::thread ([this] { runLoop(); });
    });
}

MDNSHandler::~MDNSHandler()
{
    shutdown();
}

void MDNSHandler::setServiceHostname (const std::string& hostname)
{
    if (const uLocker::Scoped lock (m_lock); lock)
        m_hostname = hostname;
}

void MDNSHandler::setServicePort (uint16_t port)
{
    if (const uLocker::Scoped lock (m_lock); lock)
        m_port = port;
}

void MDNSHandler::setServiceName (const std::string& serviceName)
{
    if (const uLocker::Scoped lock (m_lock); lock)
        m_serviceName = serviceName;
}

void MDNSHandler::ownerReady()
{
    {
        const std::scoped_lock guard (m_ownerMutex);
        m_ownerReady = true;
    }
    m_ownerChanged.notify_all();
}

void MDNSHandler::shutdown()
{
    mdns_cpp::Logger::setLoggerSink ([] (const std::string&) {});
    {
        const std::scoped_lock guard (m_ownerMutex, m_searchMutex, m_pauseMutex);
        m_quit.store (true);
    }
    m_ownerChanged.notify_all();
    m_searchRequested.notify_all();
    m_pauseEnded.notify_all();

    // The run thread stops the responder, and with it the questions that ask for searches; the
    // search under way, if any, ends at once on m_quit.
    if (m_runThread.joinable())
        m_runThread.join();
    if (m_findThread.joinable())
        m_findThread.join();
}

MDNSHandler::LineKind MDNSHandler::classifyLine (const std::string& line, std::string& address)
{
    // The lines read here begin with the sender's text, at most 15 characters of an IPv4
    // address before the port. Anything else is no line of interest, and keeping the regular
    // expressions to such a short prefix and anchored at the start keeps them linear: names and
    // TXT texts from the network later in the line can neither match nor make them backtrack.
    // Lines are at most 1000 bytes; longer text is no line of ours.
    static constexpr size_t kMaxSenderAddress = 15;
    static constexpr size_t kMaxLine = 1024;

    const auto prefix = line.find_first_not_of ("0123456789.");
    if (prefix == 0 || prefix == std::string::npos || prefix > kMaxSenderAddress || line[prefix] != ':' || line.size() > kMaxLine)
        return LineKind::other;

    static const std::regex pingRegex ("^((?:[0-9]+\\.?){4}):[0-9]+ : question PTR (.*)");
    static const std::regex remoteAnswerRegex ("^((?:[0-9]+\\.?)+):[0-9]{4} : answer _qvremote._udp.local. PTR .*");

    std::smatch match;

    if (std::regex_search (line, match, pingRegex))
        return match[2].str() == kPluginServiceType ? LineKind::pluginQuestion : LineKind::other;

    if (std::regex_search (line, match, remoteAnswerRegex))
    {
        address = match[1].str();
        return LineKind::remoteAnswer;
    }

    return LineKind::other;
}

void MDNSHandler::handleLogLine (const std::string& line)
{
    if (m_environment.observeLine)
        m_environment.observeLine (line);

    std::string address;
    switch (classifyLine (line, address))
    {
        case LineKind::pluginQuestion:
            requestSearch();
            break;
        case LineKind::remoteAnswer:
        {
            const uLocker::Scoped lock (m_lock);
            // Each engine once (it answers with a line per record and per socket that heard
            // it), and only the first few, since a peer may answer with as many as it likes.
            const auto isNew = [&] { return std::none_of (m_foundRemotes.begin(), m_foundRemotes.end(), [&] (const RemoteInfo& r) { return r.ipAddress == address; }); };
            if (lock && m_foundRemotes.size() < kMaxFoundRemotes && isNew())
                m_foundRemotes.push_back ({ address });
            break;
        }
        case LineKind::other:
            break;
    }
}

void MDNSHandler::requestSearch()
{
    {
        const std::scoped_lock guard (m_searchMutex);
        if (m_quit.load())
            return;
        m_searchWanted = true;
    }
    m_searchRequested.notify_one();
}

void MDNSHandler::findLoop()
{
    std::unique_lock guard (m_searchMutex);
    for (;;)
    {
        m_searchRequested.wait (guard, [this] { return m_searchWanted || m_quit.load(); });
        if (m_quit.load())
            return;

        // Questions that come during this search ask for one more after it.
        m_searchWanted = false;
        guard.unlock();
        findRemotes();
        guard.lock();
    }
}

void MDNSHandler::findRemotes()
{
    if (busy.exchange (true))
        return;

    if (m_environment.search)
        m_environment.search (kRemoteServiceType, m_quit);
    else
        m_mdns.queryService (kRemoteServiceType, &m_quit);

    bool found = false;
    if (const uLocker::Scoped lock (m_lock); lock)
        found = ! m_foundRemotes.empty();

    {
        // Nothing goes to an owner that is not built yet or is being torn down.
        std::unique_lock ownerGuard (m_ownerMutex);
        if (found)
            m_ownerChanged.wait (ownerGuard, [this] { return m_ownerReady || m_quit.load(); });

        if (const uLocker::Scoped lock (m_lock); lock)
        {
            if (m_ownerReady && ! m_quit.load() && ! m_foundRemotes.empty())
                m_owner.FoundRemotes (m_foundRemotes);
            m_foundRemotes.clear();
        }
    }

    busy.store (false);
}

void MDNSHandler::runLoop()
{
    auto addresses = m_environment.addresses();

    const auto copySettings = [this] {
        if (const uLocker::Scoped lock (m_lock); lock)
        {
            m_mdns.host_name = m_hostname;
            m_mdns.service_port = m_port;
            m_mdns.service_type = m_serviceName;
        }
    };

    for (;;)
    {
        if (m_start.exchange (false))
        {
            copySettings();
            if (! m_mdns.running.load())
                m_mdns.startService();
        }

        if (m_restart.exchange (false))
        {
            m_mdns.stopResponder();
            copySettings();
            m_mdns.startService();
        }

        if (m_quit.load())
        {
            if (m_mdns.running.load())
                m_mdns.stopResponder();
            return;
        }

        pause (kPollInterval);

        auto current = m_environment.addresses();
        if (current != addresses)
        {
            addresses = std::move (current);
            // Let the network settle before the responder opens its sockets on it.
            pause (kSettleTime);
            m_restart.store (true);
        }
    }
}

void MDNSHandler::pause (std::chrono::milliseconds duration)
{
    if (m_environment.sleep)
    {
        m_environment.sleep (duration);
        return;
    }

    // The last instance's removal waits for this thread: a pause must not outlast shutdown.
    std::unique_lock guard (m_pauseMutex);
    m_pauseEnded.wait_for (guard, duration, [this] { return m_quit.load(); });
}
