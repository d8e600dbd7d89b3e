/*
 * Runs the engine over UDP in one poll loop that watches incoming datagrams, a self-pipe used to
 * wake the loop, and an optional control descriptor. open must succeed before run, because it
 * binds the socket that run hands to a UdpTransport for replies. Other threads pass control lines
 * through post, which queues them under a mutex and writes a byte to the pipe. stop sets an atomic
 * flag and writes the same byte. Each pass hands received datagrams and lines to Engine, then lets
 * it advance so that replies that are due go out.
 */
#include "EngineServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin
{
namespace
{
// out is filled in even when the function returns false. The range check follows the cast, so port
// 70000 fails instead of binding the wrapped value.
bool makeAddress (const std::string& text, int port, sockaddr_in& out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons (uint16_t (port));
    return port >= 0 && port <= 65535 && ::inet_pton (AF_INET, text.c_str(), &out.sin_addr) == 1;
}

// Returns a UDP socket bound to address:port, or -1 with error set; port 0 lets the system choose
// the port. FD_CLOEXEC keeps the socket out of programs this process starts with exec.
int bindUdp (const std::string& address, int port, std::string& error)
{
    sockaddr_in local {};
    if (! makeAddress (address, port, local))
    {
        error = "not an IPv4 address and port: " + address + ":" + std::to_string (port);
        return -1;
    }

    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::fcntl (fd, F_SETFD, FD_CLOEXEC) != 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
    {
        error = "cannot bind " + address + ":" + std::to_string (port) + ": " + std::strerror (errno);
        // On a failed fcntl or bind, the socket already made is closed before returning.
        if (fd >= 0)
            ::close (fd);
        return -1;
    }
    return fd;
}

Endpoint endpointOf (const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text));
    return { text, ntohs (address.sin_port) };
}
} // namespace

// Closes only the sockets this transport made; the engine socket belongs to EngineServer and is
// closed there.
UdpTransport::~UdpTransport()
{
    for (const auto& [address, fd] : m_fromSockets)
        ::close (fd);
}

bool UdpTransport::send (const Bytes& bytes, const Endpoint& to, const std::string& fromAddress, std::string& error)
{
    sockaddr_in target {};
    if (! makeAddress (to.address, to.port, target))
    {
        error = "not an IPv4 address: " + to.address;
        return false;
    }

    // With no from address, replies leave through the engine socket and so carry the engine's port
    // as their source.
    int fd = m_engineSocket;
    if (! fromAddress.empty())
    {
        auto found = m_fromSockets.find (fromAddress);
        if (found == m_fromSockets.end())
        {
            // Port 0 gives the extra socket a system-chosen port on the given local address, and
            // the socket is kept for later sends from that address. A failed bind caches nothing,
            // so the next send tries again.
            const int made = bindUdp (fromAddress, 0, error);
            if (made < 0)
                return false;
            found = m_fromSockets.emplace (fromAddress, made).first;
        }
        fd = found->second;
    }

    if (::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&target), sizeof (target)) < 0)
    {
        error = std::strerror (errno);
        return false;
    }
    return true;
}

// The pipe is made here, and a failure surfaces later in open. Both ends are non-blocking, so wake
// never blocks on a full pipe and the drain loop in run ends once the pipe is empty.
EngineServer::EngineServer (Options options, Recorder& recorder)
    : m_options (std::move (options))
    , m_recorder (recorder)
{
    int fds[2] = { -1, -1 };
    if (::pipe (fds) == 0)
    {
        m_wakeRead = fds[0];
        m_wakeWrite = fds[1];
        ::fcntl (m_wakeRead, F_SETFL, O_NONBLOCK);
        ::fcntl (m_wakeWrite, F_SETFL, O_NONBLOCK);
    }
}

EngineServer::~EngineServer()
{
    for (const int fd : { m_socket, m_wakeRead, m_wakeWrite })
        if (fd >= 0)
            ::close (fd);
}

bool EngineServer::open (std::string& error)
{
    if (m_wakeRead < 0)
    {
        error = "cannot make a pipe";
        return false;
    }

    m_socket = bindUdp (m_options.bindAddress, m_options.port, error);
    if (m_socket < 0)
        return false;

    // This runs after bind; if it fails, the socket stays in m_socket and the destructor closes
    // it.
    if (m_options.receiveBuffer > 0 && ::setsockopt (m_socket, SOL_SOCKET, SO_RCVBUF, &m_options.receiveBuffer, sizeof (int)) != 0)
    {
        error = std::string ("cannot set the receive buffer: ") + std::strerror (errno);
        return false;
    }

    // Reads the port back, since options may ask for port 0 and leave the choice to the system.
    sockaddr_in bound {};
    socklen_t length = sizeof (bound);
    ::getsockname (m_socket, reinterpret_cast<sockaddr*> (&bound), &length);
    m_boundPort = ntohs (bound.sin_port);
    return true;
}

// The line is queued before the byte is written, so the loop finds it when it wakes and swaps the
// queue.
void EngineServer::post (const std::string& line)
{
    {
        const std::lock_guard<std::mutex> lock (m_postedMutex);
        m_posted.push_back (line);
    }
    wake();
}

void EngineServer::stop() noexcept
{
    m_stop = true;
    wake();
}

// A failed write is ignored; when the pipe is full, a wake-up is already pending.
void EngineServer::wake() noexcept
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (m_wakeWrite, &byte, 1);
}

// The transport and Engine live on this call's stack and last only as long as run.
void EngineServer::run (int controlFd)
{
    UdpTransport transport (m_socket);
    Engine engine (m_options.engine, transport, m_recorder);

    const auto& o = m_options.engine;
    int receiveBuffer = 0;
    socklen_t size = sizeof (receiveBuffer);
    ::getsockopt (m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
    m_recorder.info ("listening on " + m_options.bindAddress + ":" + std::to_string (m_boundPort) + ", mode " + modeName (o.mode) + ", replies to " + (o.replyAddress.empty() ? std::string ("the sender") : o.replyAddress) + " port " + std::to_string (o.replyPort) + (o.delayMs > 0 ? ", delay " + std::to_string (o.delayMs) + " ms" : "") + ", receive buffer " + std::to_string (receiveBuffer) + " bytes");

    Bytes buffer (65536);
    std::string pendingControl;

    while (! m_stop && ! engine.quitRequested())
    {
        int timeout = -1;
        if (const auto due = engine.nextDue())
        {
            // Waits until the next reply is due. The extra millisecond makes up for the cast
            // rounding toward zero: a reply due in 2.4 ms waits 3 ms instead of waking 0.4 ms
            // early. An overdue reply gives 0, the wait is capped at one minute, and with nothing
            // due, -1 waits for input indefinitely.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (*due - Clock::now()).count();
            timeout = int (std::clamp<long long> (wait + 1, 0, 60000));
        }

        pollfd fds[3] = { { m_socket, POLLIN, 0 }, { m_wakeRead, POLLIN, 0 }, { controlFd, POLLIN, 0 } };
        // Without a control channel, only the socket and the pipe are watched.
        const nfds_t count = controlFd >= 0 ? 3 : 2;

        // An interrupted poll is not treated as an error; the loop goes on to the checks below.
        if (::poll (fds, count, timeout) < 0 && errno != EINTR)
        {
            m_recorder.error (std::string ("poll: ") + std::strerror (errno));
            return;
        }

        if ((fds[0].revents & POLLIN) != 0)
        {
            // A bounded burst, so that control lines and due replies keep their turn.
            for (int i = 0; i < 256; ++i)
            {
                sockaddr_in from {};
                socklen_t length = sizeof (from);
                // MSG_DONTWAIT ends the burst as soon as the queue is empty, because a failed read
                // breaks out. The 65536-byte buffer holds any UDP datagram.
                const auto n = ::recvfrom (m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*> (&from), &length);
                if (n < 0)
                    break;
                engine.receive (Bytes (buffer.begin(), buffer.begin() + n), endpointOf (from), Clock::now());
            }
        }

        if ((fds[1].revents & POLLIN) != 0)
        {
            char drain[64];
            // Empties the pipe so poll stops reporting it; many wakes collapse into one pass.
            while (::read (m_wakeRead, drain, sizeof (drain)) > 0)
            {
            }

            std::vector<std::string> posted;
            {
                const std::lock_guard<std::mutex> lock (m_postedMutex);
                // Swapping under the lock and running the commands outside it keeps post from
                // waiting on the engine.
                posted.swap (m_posted);
            }
            for (const auto& line : posted)
                engine.command (line, Clock::now());
        }

        // POLLHUP is watched so that an ended channel is noticed; read then returns 0 and the
        // channel is dropped.
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP)) != 0)
        {
            char chunk[4096];
            const auto n = ::read (controlFd, chunk, sizeof (chunk));
            if (n <= 0)
            {
                controlFd = -1; // the control channel has ended; the engine goes on
            }
            else
            {
                pendingControl.append (chunk, size_t (n));
                // Runs each complete line without its newline, and a partial line waits in
                // pendingControl for the next read. For input "a\nb", command a runs and "b"
                // waits.
                for (auto end = pendingControl.find ('\n'); end != std::string::npos; end = pendingControl.find ('\n'))
                {
                    engine.command (pendingControl.substr (0, end), Clock::now());
                    pendingControl.erase (0, end + 1);
                }
            }
        }

        // Runs on every pass, whatever woke poll, so replies that fall due are sent.
        engine.advance (Clock::now());
    }
}
} // namespace standin
