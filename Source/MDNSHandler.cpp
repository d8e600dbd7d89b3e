#include "MDNSHandler.h"

#include "mdns/logger.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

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
        m_findThread = std::thread ([this] { findRemotes(); });
        m_runThread = std::thread ([this] { runLoop(); });
    });
}

MDNSHandler::~MDNSHandler()
{
    shutdown();
}

void MDNSHandler::setServiceHostname (const std::string& hostname)
{
    if (m_lock.lock())
    {
        m_hostname = hostname;
        m_lock.unlock();
    }
}

void MDNSHandler::setServicePort (uint16_t port)
{
    if (m_lock.lock())
    {
        m_port = port;
        m_lock.unlock();
    }
}

void MDNSHandler::setServiceName (const std::string& serviceName)
{
    if (m_lock.lock())
    {
        m_serviceName = serviceName;
        m_lock.unlock();
    }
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
        const std::scoped_lock guard (m_ownerMutex);
        m_quit.store (true);
    }
    m_ownerChanged.notify_all();

    // The run thread stops the responder, whose thread is the only one that replaces the
    // find thread; only then is the find thread safe to join.
    if (m_runThread.joinable())
        m_runThread.join();
    if (m_findThread.joinable())
        m_findThread.join();
}

void MDNSHandler::handleLogLine (const std::string& line)
{
    // Anchored: the sender always begins the line, and a name or TXT text from the network
    // later in it must neither match nor make the search backtrack.
    static const std::regex pingRegex ("^((?:[0-9]+\\.?){4}):[0-9]+ : question PTR (.*)");
    static const std::regex remoteAnswerRegex ("^((?:[0-9]+\\.?)+):[0-9]{4} : answer _qvremote._udp.local. PTR .*");

    std::smatch match;

    if (std::regex_search (line, match, pingRegex))
    {
        if (match[2].str() == kPluginServiceType)
            startFindThread();
        return;
    }

    if (std::regex_search (line, match, remoteAnswerRegex))
    {
        if (m_lock.lock())
        {
            m_foundRemotes.push_back ({ match[1].str() });
            m_lock.unlock();
        }
    }
}

void MDNSHandler::startFindThread()
{
    // Only the responder thread gets here; a find thread must never wait for itself.
    if (m_findThread.get_id() == std::this_thread::get_id())
        return;

    if (m_findThread.joinable())
        m_findThread.join();
    m_findThread = std::thread ([this] { findRemotes(); });
}

void MDNSHandler::findRemotes()
{
    if (busy.exchange (true))
        return;

    m_mdns.queryService (kRemoteServiceType, &m_quit);

    bool found = false;
    if (m_lock.lock())
    {
        found = ! m_foundRemotes.empty();
        m_lock.unlock();
    }

    {
        // Nothing goes to an owner that is not built yet or is being torn down.
        std::unique_lock ownerGuard (m_ownerMutex);
        if (found)
            m_ownerChanged.wait (ownerGuard, [this] { return m_ownerReady || m_quit.load(); });

        if (m_lock.lock())
        {
            if (! m_quit.load() && ! m_foundRemotes.empty())
                m_owner.FoundRemotes (m_foundRemotes);
            m_foundRemotes.clear();
            m_lock.unlock();
        }
    }

    busy.store (false);
}

void MDNSHandler::runLoop()
{
    auto addresses = m_environment.addresses();

    const auto copySettings = [this] {
        if (m_lock.lock())
        {
            m_mdns.host_name = m_hostname;
            m_mdns.service_port = m_port;
            m_mdns.service_type = m_serviceName;
            m_lock.unlock();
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

        m_environment.sleep (kPollInterval);

        auto current = m_environment.addresses();
        if (current != addresses)
        {
            addresses = std::move (current);
            // Let the network settle before the responder opens its sockets on it.
            m_environment.sleep (kSettleTime);
            m_restart.store (true);
        }
    }
}
