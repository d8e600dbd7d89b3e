#include "ReplyReceiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/filter.h>
#endif

#include <algorithm>
#include <bit>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace quorv
{
namespace
{
// Reads OSC 1.0 fields from an untrusted datagram; every read checks the bytes left first.
class OscReader
{
public:
    OscReader (const uint8_t* data, size_t size) noexcept
        : m_data (data)
        , m_size (size)
    {
    }

    size_t remaining() const noexcept { return m_size - m_pos; }
    bool atEnd() const noexcept { return m_pos == m_size; }

    bool readUint32 (uint32_t& value) noexcept
    {
        if (remaining() < 4)
            return false;

        const auto* p = m_data + m_pos;
        value = (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16) | (uint32_t (p[2]) << 8) | uint32_t (p[3]);
        m_pos += 4;
        return true;
    }

    // A zero-terminated string and its zero padding to a multiple of 4 bytes. The text keeps
    // its terminator so that it becomes a juce::String exactly as JUCE's reader makes it.
    bool readString (const char*& begin, size_t& lengthWithTerminator) noexcept
    {
        const auto* start = m_data + m_pos;
        const auto* terminator = static_cast<const uint8_t*> (std::memchr (start, 0, remaining()));

        if (terminator == nullptr)
            return false;

        lengthWithTerminator = size_t (terminator - start) + 1;

        if (! skipPadding (lengthWithTerminator, lengthWithTerminator))
            return false;

        begin = reinterpret_cast<const char*> (start);
        return true;
    }

    bool readBytes (const uint8_t*& begin, size_t count) noexcept
    {
        if (remaining() < count)
            return false;

        begin = m_data + m_pos;
        return skipPadding (count, count);
    }

private:
    // Moves past `used` bytes and the zeros that pad `counted` bytes to a multiple of 4.
    bool skipPadding (size_t used, size_t counted) noexcept
    {
        const size_t padding = (4 - counted % 4) % 4;

        if (remaining() < used || remaining() - used < padding)
            return false;

        for (size_t i = 0; i < padding; ++i)
            if (m_data[m_pos + used + i] != 0)
                return false;

        m_pos += used + padding;
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

juce::String makeString (const char* begin, size_t lengthWithTerminator)
{
    return juce::String (juce::CharPointer_UTF8 (begin), juce::CharPointer_UTF8 (begin + lengthWithTerminator));
}

bool isAscii (const char* text) noexcept
{
    for (; *text != 0; ++text)
        if ((static_cast<unsigned char> (*text) & 0x80) != 0)
            return false;
    return true;
}

// JUCE's own address rules decide, so that the two receivers cannot drift apart.
std::optional<juce::OSCAddressPattern> makeAddressPattern (const juce::String& text)
{
    try
    {
        return juce::OSCAddressPattern (text);
    }
    catch (const juce::OSCFormatError&)
    {
        return std::nullopt;
    }
}

bool readArgument (OscReader& reader, char tag, juce::OSCMessage& message)
{
    switch (tag)
    {
        case 'i':
        {
            uint32_t v = 0;
            if (! reader.readUint32 (v))
                return false;
            message.addInt32 (static_cast<juce::int32> (v));
            return true;
        }
        case 'f':
        {
            uint32_t v = 0;
            if (! reader.readUint32 (v))
                return false;
            message.addFloat32 (std::bit_cast<float> (v));
            return true;
        }
        case 'r':
        {
            uint32_t v = 0;
            if (! reader.readUint32 (v))
                return false;
            message.addColour (juce::OSCColour::fromInt32 (v));
            return true;
        }
        case 's':
        {
            const char* text = nullptr;
            size_t length = 0;
            if (! reader.readString (text, length))
                return false;
            message.addString (makeString (text, length));
            return true;
        }
        case 'b':
        {
            uint32_t declared = 0;
            if (! reader.readUint32 (declared))
                return false;

            // JUCE reads a size above the bytes left, or a negative one, as "the rest of the
            // datagram" and delivers a blob cut short; such a blob is malformed here.
            if (declared > 0x7fffffffu || declared > reader.remaining())
                return false;

            // JUCE drops a message that ends with an empty blob; so does this receiver.
            if (declared == 0 && reader.remaining() < 3)
                return false;

            const uint8_t* bytes = nullptr;
            if (! reader.readBytes (bytes, declared))
                return false;
            message.addBlob (juce::MemoryBlock (bytes, declared));
            return true;
        }
        default:
            return false;
    }
}

bool isSupportedTag (char tag) noexcept
{
    return tag == 'i' || tag == 'f' || tag == 's' || tag == 'b' || tag == 'r';
}

bool setNonBlockingAndCloseOnExec (int fd) noexcept
{
    const int flags = fcntl (fd, F_GETFL);
    return flags >= 0 && fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl (fd, F_SETFD, FD_CLOEXEC) == 0;
}

void closeFd (int& fd) noexcept
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

#if defined(__linux__)
// Has the kernel queue only datagrams whose IPv4 source is `address` (none for 0); returns the
// error of a refusal, 0 when the filter is in place. The filter sees a datagram from its UDP
// header on; the IP header lies at the network-header offset.
int attachSenderFilter (ReplyReceiver::SocketOptionSetter setOption, int fd, uint32_t address) noexcept
{
    sock_filter code[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t> (SKF_NET_OFF + 12)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, address, 0, 1),
        BPF_STMT (BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT (BPF_RET | BPF_K, 0),
    };
    sock_filter none[] = { BPF_STMT (BPF_RET | BPF_K, 0) };
    const sock_fprog program = address != 0 ? sock_fprog { static_cast<unsigned short> (std::size (code)), code }
                                            : sock_fprog { static_cast<unsigned short> (std::size (none)), none };
    return setOption (fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof (program)) == 0 ? 0 : errno;
}
#endif

int receiveBufferOf (int fd) noexcept
{
    int size = 0;
    socklen_t length = sizeof (size);
    return ::getsockopt (fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

juce::IPAddress toIPAddress (const sockaddr_in& address)
{
    const auto host = ntohl (address.sin_addr.s_addr);
    return juce::IPAddress (static_cast<juce::uint8> (host >> 24),
                            static_cast<juce::uint8> (host >> 16),
                            static_cast<juce::uint8> (host >> 8),
                            static_cast<juce::uint8> (host));
}
} // namespace

std::optional<juce::OSCMessage> decodeOscMessage (const void* data, size_t size)
{
    if (data == nullptr || size < 4)
        return std::nullopt;

    const auto* bytes = static_cast<const uint8_t*> (data);

    // A bundle starts with '#'; anything that starts with neither is not OSC.
    if (bytes[0] != '/')
        return std::nullopt;

    OscReader reader (bytes, size);

    const char* addressText = nullptr;
    size_t addressLength = 0;
    if (! reader.readString (addressText, addressLength))
        return std::nullopt;

    // OSC addresses are ASCII, and JUCE takes no other character from well-formed UTF-8. What it
    // does take are broken or overlong sequences, read as the ASCII characters they stand for:
    // then its address tokeniser copies a negative length (a stray 0xAF reads as '/'), and its
    // string searches, which the decoder uses, read and write past the text's end.
    if (! isAscii (addressText))
        return std::nullopt;

    auto pattern = makeAddressPattern (makeString (addressText, addressLength));
    if (! pattern.has_value())
        return std::nullopt;

    const char* tags = nullptr;
    size_t tagsLength = 0;
    if (! reader.readString (tags, tagsLength) || tags[0] != ',')
        return std::nullopt;

    juce::OSCMessage message (*pattern);

    // tagsLength counts the terminator; the tags run from after the ',' to before it.
    for (size_t i = 1; i + 1 < tagsLength; ++i)
        if (! isSupportedTag (tags[i]) || ! readArgument (reader, tags[i], message))
            return std::nullopt;

    if (! reader.atEnd())
        return std::nullopt;

    return message;
}

std::optional<juce::IPAddress> parseIPv4Address (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    juce::uint8 parts[4] {};
    size_t pos = 0;

    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (pos >= utf8.size() || utf8[pos] != '.')
                return std::nullopt;
            ++pos;
        }

        const size_t start = pos;
        int value = 0;

        while (pos < utf8.size() && pos - start < 3 && utf8[pos] >= '0' && utf8[pos] <= '9')
            value = value * 10 + (utf8[pos++] - '0');

        const size_t digits = pos - start;

        if (digits == 0 || value > 255 || (digits > 1 && utf8[start] == '0'))
            return std::nullopt;

        parts[part] = static_cast<juce::uint8> (value);
    }

    if (pos != utf8.size())
        return std::nullopt;

    return juce::IPAddress (parts[0], parts[1], parts[2], parts[3]);
}

//==============================================================================
ReplyReceiver::ReplyReceiver (Listener& listener, size_t queueCapacity, SocketOptionSetter setOption)
    : m_listener (listener)
    , m_capacity (queueCapacity > 0 ? queueCapacity : 1)
    , m_setOption (setOption)
{
}

ReplyReceiver::~ReplyReceiver()
{
    jassert (juce::MessageManager::getInstanceWithoutCreating() == nullptr || juce::MessageManager::existsAndIsLockedByCurrentThread());

    close();
    cancelPendingUpdate();
}

bool ReplyReceiver::connect (int port)
{
    const std::lock_guard<std::mutex> control (m_controlMutex);
    closeLocked();

    if (port < 0 || port > 65535)
        return false;

    // No SO_REUSEADDR or SO_REUSEPORT: the bind must fail while anyone else holds the port.
    int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;

    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl (INADDR_ANY);
    local.sin_port = htons (static_cast<uint16_t> (port));

    int wake[2] = { -1, -1 };

#if defined(__linux__)
    // Linux doubles what is asked for, to allow for its own bookkeeping.
    const int receiveBuffer = kReceiveBufferBytes / 2;
#else
    const int receiveBuffer = kReceiveBufferBytes;
#endif
    [[maybe_unused]] const int sized = m_setOption (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));

    // Before the bind, so that no datagram is ever queued without the filter.
    if (m_wantedSender.has_value())
        filterSenders (fd);

    if (! setNonBlockingAndCloseOnExec (fd) || ::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0 || ::pipe (wake) != 0)
    {
        closeFd (fd);
        return false;
    }

    if (! setNonBlockingAndCloseOnExec (wake[0]) || ! setNonBlockingAndCloseOnExec (wake[1]))
    {
        closeFd (fd);
        closeFd (wake[0]);
        closeFd (wake[1]);
        return false;
    }

    sockaddr_in bound {};
    socklen_t boundLength = sizeof (bound);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&bound), &boundLength) == 0)
        m_boundPort = ntohs (bound.sin_port);

    m_receiveBufferSize = receiveBufferOf (fd);
    m_socket = fd;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_thread = std::thread ([this, fd, wakeFd = wake[0]] { readLoop (fd, wakeFd); });
    m_connected = true;
    return true;
}

void ReplyReceiver::close()
{
    const std::lock_guard<std::mutex> control (m_controlMutex);
    closeLocked();
}

void ReplyReceiver::setWantedSender (uint32_t address)
{
    const std::lock_guard<std::mutex> control (m_controlMutex);
    m_wantedSender = address;
    if (m_socket >= 0)
        filterSenders (m_socket);
}

void ReplyReceiver::filterSenders (int fd)
{
#if defined(__linux__)
    const int refusal = attachSenderFilter (m_setOption, fd, *m_wantedSender);
    if (refusal == 0)
        return;

    // The filter in place would keep out every datagram of the new sender; without one, the
    // reading thread's test alone tells the senders apart.
    const int none = 0;
    [[maybe_unused]] const int detached = m_setOption (fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof (none));

    if (! std::exchange (m_filterRefusalLogged, true))
    {
        const auto line = "Quorvane: the kernel refused the reply socket's sender filter (" + juce::String (std::generic_category().message (refusal)) + "); the plug-in's reading thread drops the replies of other senders instead.";
        // Written from the message thread: the controller's lock may be held here, and a log can block.
        juce::MessageManager::callAsync ([line] { juce::Logger::writeToLog (line); });
    }
#else
    juce::ignoreUnused (fd);
#endif
}

void ReplyReceiver::closeLocked()
{
    if (m_thread.joinable())
    {
        const char stop = 1;
        [[maybe_unused]] const auto written = ::write (m_wakeWrite, &stop, 1);
        m_thread.join();
    }

    closeFd (m_socket);
    closeFd (m_wakeRead);
    closeFd (m_wakeWrite);
    m_connected = false;
    m_boundPort = 0;
    m_receiveBufferSize = 0;

    const std::lock_guard<std::mutex> queue (m_queueMutex);
    m_queue.clear();
    m_queuedBytes = 0;
    ++m_generation;
}

ReplyReceiver::Stats ReplyReceiver::getStats() const
{
    const std::lock_guard<std::mutex> queue (m_queueMutex);
    return m_stats;
}

void ReplyReceiver::readLoop (int socketFd, int wakeFd)
{
    // The largest UDP payload over IPv4 is 65507 bytes, so nothing is ever cut short.
    std::vector<uint8_t> buffer (65536);

    // Checked between bursts, so that a flood cannot keep the thread from seeing a close.
    constexpr int kBurst = 256;

    for (;;)
    {
        pollfd fds[2] = { { socketFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };

        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }

        if (fds[1].revents != 0)
            return;

        if ((fds[0].revents & POLLNVAL) != 0)
            return;

        bool pushed = false;

        for (int i = 0; i < kBurst; ++i)
        {
            sockaddr_in from {};
            socklen_t fromLength = sizeof (from);
            const auto n = ::recvfrom (socketFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*> (&from), &fromLength);

            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN, or an error report that this socket has no use for
            }

            const auto size = static_cast<size_t> (n);
            const bool fromIPv4 = fromLength >= sizeof (sockaddr_in) && from.sin_family == AF_INET;
            const ReplySender sender { fromIPv4 ? toIPAddress (from) : juce::IPAddress(), fromIPv4 ? ntohs (from.sin_port) : 0 };
            const bool wanted = fromIPv4 && m_listener.isWantedSender (sender);
            auto message = wanted ? decodeOscMessage (buffer.data(), size) : std::nullopt;

            {
                const std::lock_guard<std::mutex> queue (m_queueMutex);
                ++m_stats.datagrams;
                if (! wanted)
                    ++m_stats.unwanted;
                else if (! message.has_value())
                    ++m_stats.undecodable;
            }

            if (message.has_value())
            {
                push (std::move (*message), sender, size);
                pushed = true;
            }
        }

        if (pushed)
            triggerAsyncUpdate();
    }
}

void ReplyReceiver::push (juce::OSCMessage&& message, const ReplySender& sender, size_t bytes)
{
    const std::lock_guard<std::mutex> queue (m_queueMutex);

    // The newest replies carry the engine's latest state, so the oldest make room.
    while (! m_queue.empty() && (m_queue.size() >= m_capacity || m_queuedBytes + bytes > kMaxQueuedBytes))
    {
        m_queuedBytes -= m_queue.front().bytes;
        m_queue.pop_front();
        ++m_stats.overflowed;
    }

    m_queue.push_back ({ std::move (message), sender, bytes });
    m_queuedBytes += bytes;
    m_stats.highWater = std::max (m_stats.highWater, m_queue.size());
}

void ReplyReceiver::handleAsyncUpdate()
{
    std::deque<Entry> batch;
    uint64_t generation = 0;

    {
        const std::lock_guard<std::mutex> queue (m_queueMutex);
        batch.swap (m_queue);
        m_queuedBytes = 0;
        generation = m_generation.load();
        ++m_stats.batches;
    }

    for (const auto& entry : batch)
    {
        // A close made by an earlier delivery of this batch ends it.
        if (m_generation.load() != generation)
            return;

        m_listener.replyReceived (entry.message, entry.sender);
    }
}
} // namespace quorv
