#pragma once

#include <juce_events/juce_events.h>
#include <juce_osc/juce_osc.h>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace quorv
{
// Decodes one UDP datagram into the message that JUCE's OSCReceiver would hand to
// oscMessageReceived, or nothing for what that receiver drops or hands elsewhere: datagrams
// shorter than 4 bytes, bundles, unsupported type tags, invalid address patterns, trailing
// bytes and anything malformed. Every read is checked against the datagram's end. Unlike
// that receiver, it drops an address that is not ASCII: JUCE takes broken and overlong UTF-8
// sequences for ASCII characters, and its string functions then work past the text's end.
std::optional<juce::OSCMessage> decodeOscMessage (const void* data, size_t size);

// Strict dotted IPv4 text: four decimal numbers from 0 to 255 without leading zeros, joined by
// dots, nothing else. Returns an IPv4 juce::IPAddress comparable with ReplySender::address.
std::optional<juce::IPAddress> parseIPv4Address (const juce::String& text);

// Who sent a datagram.
struct ReplySender
{
    juce::IPAddress address; // IPv4
    int port = 0;
};

// The engine link's own UDP receiver. It binds its port on every local IPv4 address without
// address or port reuse, so that a port held by another socket (another process's receiver,
// with or without reuse) makes the bind fail instead of splitting the replies between the
// two. A thread of its own reads the datagrams with their sender and decodes them; one
// coalescing callback on the message thread drains a bounded queue, in arrival order, so that
// a flood never builds a backlog there: when the queue is full the oldest entries give way.
//
// connect and close may be called from any thread. Deliveries end when close returns on the
// message thread, or on another thread that holds the MessageManagerLock; the destructor must
// run under the same condition (take the MessageManagerLock before any lock that the listener
// takes, or the message thread may be waiting for that lock inside a delivery).
class ReplyReceiver final : private juce::AsyncUpdater
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // On the message thread, once per decoded message.
        virtual void replyReceived (const juce::OSCMessage& message, const ReplySender& sender) = 0;

        // On the reading thread, before a datagram is decoded or queued: false drops it there,
        // so that a flood from a sender nobody listens to cannot push the wanted replies out of
        // the bounded queue.
        virtual bool isWantedSender (const ReplySender&) { return true; }
    };

    struct Stats
    {
        uint64_t datagrams = 0;   // read from the socket
        uint64_t unwanted = 0;    // dropped for their sender, undecoded
        uint64_t undecodable = 0; // dropped by the decoder
        uint64_t overflowed = 0;  // decoded, then pushed out of a full queue
        uint64_t batches = 0;     // message-thread callbacks that drained the queue
        size_t highWater = 0;     // the most messages ever queued at once
    };

    static constexpr size_t kDefaultQueueCapacity = 4096;
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    // The socket's receive buffer is asked for room for the engine's answer to 128 objects at
    // once (11 object replies each, and the two master replies), counting 4 KiB of kernel memory
    // for each datagram: a small one costs 832 bytes on loopback, up to a page from a network
    // card. Linux caps the request at net.core.rmem_max; getReceiveBufferSize tells what it
    // granted.
    static constexpr int kReplyBurst = 128 * 11 + 2;
    static constexpr int kReceiveBufferBytes = kReplyBurst * 4096;

    // How the receiver sets its socket's options: setsockopt, or, in the tests, a stand-in that
    // makes one of them fail.
    using SocketOptionSetter = int (*) (int socket, int level, int name, const void* value, socklen_t size);

    explicit ReplyReceiver (Listener& listener, size_t queueCapacity = kDefaultQueueCapacity, SocketOptionSetter setOption = ::setsockopt);
    ~ReplyReceiver() override;

    ReplyReceiver (const ReplyReceiver&) = delete;
    ReplyReceiver& operator= (const ReplyReceiver&) = delete;

    // Closes, then binds UDP `port` (0: a port the system chooses) and starts reading.
    // False when the port cannot be bound; the receiver is then closed.
    bool connect (int port);

    // Stops and joins the reading thread, releases the port and drops what is queued.
    void close();

    // The one sender whose datagrams are wanted, as an IPv4 address in host byte order (0: none;
    // every sender until this is first called). On Linux a socket filter, in place from before
    // the bind and replaced in one step by each change, has the kernel drop every other datagram
    // before it takes room in the socket's buffer. What was queued before a change, and
    // everything on other systems, is left to the listener's isWantedSender; so is everything
    // while the kernel refuses the filter, which the log says once.
    void setWantedSender (uint32_t address);

    // The receive buffer the kernel granted the socket, in bytes; 0 while closed.
    int getReceiveBufferSize() const noexcept { return m_receiveBufferSize.load(); }

    bool isConnected() const noexcept { return m_connected.load(); }

    // The bound port, or 0 while closed.
    int getBoundPort() const noexcept { return m_boundPort.load(); }

    Stats getStats() const;

private:
    struct Entry
    {
        juce::OSCMessage message;
        ReplySender sender;
        size_t bytes;
    };

    void closeLocked();
    void filterSenders (int fd);
    void readLoop (int socketFd, int wakeFd);
    void push (juce::OSCMessage&& message, const ReplySender& sender, size_t bytes);
    void handleAsyncUpdate() override;

    Listener& m_listener;
    const size_t m_capacity;
    const SocketOptionSetter m_setOption;

    std::mutex m_controlMutex; // serialises connect and close
    std::thread m_thread;
    int m_socket = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_connected { false };
    std::atomic<int> m_boundPort { 0 };
    std::atomic<int> m_receiveBufferSize { 0 };
    std::optional<uint32_t> m_wantedSender; // every sender until set; guarded by m_controlMutex
    bool m_filterRefusalLogged = false;     // guarded by m_controlMutex

    // Bumped by every close: a batch taken before it is not delivered after it.
    std::atomic<uint64_t> m_generation { 0 };

    mutable std::mutex m_queueMutex;
    std::deque<Entry> m_queue;
    size_t m_queuedBytes = 0;
    Stats m_stats;
};
} // namespace quorv
