#include "ReplyReceiver.h"
#include "NetworkTestHelpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <random>

using namespace quorv;
using namespace testing_helpers;

namespace
{
// OSC building blocks for hand-made datagrams.
Bytes padded (const std::string& text)
{
    Bytes b (text.begin(), text.end());
    b.push_back (0);
    while (b.size() % 4 != 0)
        b.push_back (0);
    return b;
}

Bytes raw (const std::string& text) { return Bytes (text.begin(), text.end()); }

Bytes be32 (uint32_t v)
{
    return { uint8_t (v >> 24), uint8_t (v >> 16), uint8_t (v >> 8), uint8_t (v) };
}

Bytes cat (std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert (all.end(), p.begin(), p.end());
    return all;
}

std::optional<juce::OSCMessage> decode (const Bytes& bytes) { return decodeOscMessage (bytes.data(), bytes.size()); }

::testing::AssertionResult sameMessage (const juce::OSCMessage& a, const juce::OSCMessage& b)
{
    if (a.getAddressPattern().toString() != b.getAddressPattern().toString())
        return ::testing::AssertionFailure() << "address " << a.getAddressPattern().toString() << " vs " << b.getAddressPattern().toString();
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "argument count " << a.size() << " vs " << b.size();

    for (int i = 0; i < a.size(); ++i)
    {
        const auto& x = a[i];
        const auto& y = b[i];
        bool same = x.getType() == y.getType();
        if (same && x.isInt32())
            same = x.getInt32() == y.getInt32();
        if (same && x.isFloat32())
            same = std::bit_cast<uint32_t> (x.getFloat32()) == std::bit_cast<uint32_t> (y.getFloat32());
        if (same && x.isString())
            same = x.getString() == y.getString();
        // JUCE's own blob comparison hands memcmp a null pointer for empty blobs.
        if (same && x.isBlob())
            same = x.getBlob().getSize() == y.getBlob().getSize() && (x.getBlob().isEmpty() || x.getBlob() == y.getBlob());
        if (same && x.isColour())
            same = x.getColour().toInt32() == y.getColour().toInt32();
        if (! same)
            return ::testing::AssertionFailure() << "argument " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// JUCE's own receiver, fed the same datagrams: what it hands to oscMessageReceived is the
// reference. A sentinel message after each datagram tells when it has been dealt with.
class JuceReceiverReference final : private juce::OSCReceiver::Listener<juce::OSCReceiver::RealtimeCallback>
{
public:
    JuceReceiverReference()
    {
        socket.bindToPort (0, "127.0.0.1");
        receiver.addListener (this);
        receiver.connectToSocket (socket);
    }

    ~JuceReceiverReference() override
    {
        receiver.disconnect();
        receiver.removeListener (this);
    }

    std::vector<juce::OSCMessage> deliveredFor (const Bytes& bytes)
    {
        const int sentinel = ++sentinelsSent;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            messages.clear();
        }
        sender.sendTo ("127.0.0.1", socket.getBoundPort(), bytes);
        sender.sendTo ("127.0.0.1", socket.getBoundPort(), cat ({ padded ("/sentinel"), padded (",i"), be32 (uint32_t (sentinel)) }));
        EXPECT_TRUE (waitForCondition ([&] { return sentinelSeen.load() == sentinel; }));

        const std::lock_guard<std::mutex> lock (mutex);
        return messages;
    }

private:
    void oscMessageReceived (const juce::OSCMessage& message) override
    {
        if (message.getAddressPattern().toString() == "/sentinel")
        {
            sentinelSeen = message[0].getInt32();
            return;
        }
        const std::lock_guard<std::mutex> lock (mutex);
        messages.push_back (message);
    }

    juce::DatagramSocket socket { false };
    juce::OSCReceiver receiver;
    UdpSocket sender;
    std::mutex mutex;
    std::vector<juce::OSCMessage> messages;
    std::atomic<int> sentinelSeen { 0 };
    int sentinelsSent = 0;
};

Bytes encodeWithJuce (const juce::OSCMessage& message)
{
    UdpSocket sink;
    juce::OSCSender sender;
    EXPECT_TRUE (sender.connect ("127.0.0.1", sink.port()));
    EXPECT_TRUE (sender.send (message));
    auto bytes = sink.receive();
    EXPECT_TRUE (bytes.has_value());
    return bytes.value_or (Bytes {});
}

juce::OSCMessage makeMessage (const juce::String& address, std::initializer_list<juce::OSCArgument> arguments)
{
    juce::OSCMessage m { juce::OSCAddressPattern (address) };
    for (const auto& a : arguments)
        m.addArgument (a);
    return m;
}

juce::MemoryBlock blobOf (const std::string& text) { return juce::MemoryBlock (text.data(), text.size()); }

// Collects deliveries and checks they arrive on the message thread.
struct RecordingListener final : ReplyReceiver::Listener
{
    void replyReceived (const juce::OSCMessage& message, const ReplySender& sender) override
    {
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        messages.push_back (message);
        senders.push_back (sender);
        if (onReply)
            onReply();
    }

    std::vector<juce::OSCMessage> messages;
    std::vector<ReplySender> senders;
    bool onMessageThread = true;
    std::function<void()> onReply;
};

Bytes numbered (int n) { return cat ({ padded ("/qv/plugin/obj/space/1"), padded (",i"), be32 (uint32_t (n)) }); }
} // namespace

TEST (OscDecoder, DecodesWhatJuceEncodesToTheMessageJuceDelivers)
{
    const float nan = std::bit_cast<float> (0x7fc01234u);
    const juce::OSCMessage cases[] = {
        makeMessage ("/qv/plugin/tempo", {}),
        makeMessage ("/qv/plugin/obj/pos/xyz/12", { 0.1f, 0.2f, 0.3f }),
        makeMessage ("/qv/plugin/layer/3/obj/level/12", { -3.3f }),
        makeMessage ("/qv/plugin/master/on", { juce::int32 (1) }),
        makeMessage ("/i", { std::numeric_limits<juce::int32>::min(), std::numeric_limits<juce::int32>::max() }),
        makeMessage ("/f", { nan, INFINITY, -INFINITY, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max() }),
        makeMessage ("/s", { juce::String(), juce::String ("a"), juce::String ("ab"), juce::String ("abc"), juce::String ("abcd") }),
        makeMessage ("/b", { blobOf ("a"), blobOf ("ab"), blobOf ("abc"), blobOf ("abcd"), blobOf ("abcde") }),
        makeMessage ("/b0", { blobOf (""), juce::int32 (7) }),
        makeMessage ("/r", { juce::OSCColour { 1, 2, 3, 4 } }),
        makeMessage ("/mixed", { juce::int32 (-5), 2.5f, juce::String ("x y"), blobOf ("\x01\x00\x02"), juce::OSCColour { 255, 0, 0, 255 } }),
        makeMessage ("/wild/*/c?/{a,b}/[0-9]", { 1.0f }),
        makeMessage ("/trailing/slash/", { juce::int32 (0) }),
        makeMessage ("/" + juce::String::repeatedString ("long", 200), { juce::String::repeatedString ("text", 1000) }),
    };

    JuceReceiverReference juce;

    for (const auto& original : cases)
    {
        SCOPED_TRACE (original.getAddressPattern().toString());
        const auto bytes = encodeWithJuce (original);
        const auto ours = decode (bytes);
        const auto reference = juce.deliveredFor (bytes);

        ASSERT_TRUE (ours.has_value());
        EXPECT_TRUE (sameMessage (*ours, original));
        ASSERT_EQ (reference.size(), 1u);
        EXPECT_TRUE (sameMessage (*ours, reference[0]));
    }
}

TEST (OscDecoder, MalformedDatagramsDecodeToNothing)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        // JUCE reads a blob whose length runs past the datagram as "the rest" and delivers it
        // cut short; this decoder treats such a blob as malformed.
        bool juceDeliversCutShort = false;
    };

    const Case cases[] = {
        { "empty", {} },
        { "1 byte", raw ("/") },
        { "3 bytes", { '/', 'a', 0 } },
        { "address without terminator", raw ("/abcdefg") },
        { "address padding missing", cat ({ raw ("/abcd"), { 0 }, padded (",") }) },
        { "address padding not zero", cat ({ raw ("/abcde"), { 0, 1, 0 }, padded (",") }) },
        { "address only, no type tags", padded ("/a") },
        { "type tags without ','", cat ({ padded ("/a"), padded ("i"), be32 (1) }) },
        { "type tags without terminator", cat ({ padded ("/a"), raw (",iii") }) },
        { "type tags padding missing", cat ({ padded ("/a"), raw (",i"), { 0 }, be32 (1) }) },
        { "int cut short", cat ({ padded ("/a"), padded (",i"), { 0, 0 } }) },
        { "float missing", cat ({ padded ("/a"), padded (",f") }) },
        { "trailing bytes", cat ({ padded ("/a"), padded (",i"), be32 (1), be32 (2) }) },
        { "string argument without terminator", cat ({ padded ("/a"), padded (",s"), raw ("abcd") }) },
        { "string argument padding missing", cat ({ padded ("/a"), padded (",s"), raw ("ab"), { 0 } }) },
        { "blob length past the end", cat ({ padded ("/a"), padded (",b"), be32 (8), raw ("abcd") }), true },
        { "blob length negative", cat ({ padded ("/a"), padded (",b"), be32 (0xffffffffu), raw ("abcd") }), true },
        { "blob length past the end, unaligned", cat ({ padded ("/a"), padded (",b"), be32 (6), raw ("abc") }) },
        { "blob padding not zero", cat ({ padded ("/a"), padded (",b"), be32 (3), raw ("abc"), { 1 } }) },
        { "empty blob as last argument", cat ({ padded ("/a"), padded (",b"), be32 (0) }) },
        { "unknown type tag", cat ({ padded ("/a"), padded (",x"), be32 (1) }) },
        { "payload-less tag JUCE does not support", cat ({ padded ("/a"), padded (",T") }) },
        { "64-bit int tag", cat ({ padded ("/a"), padded (",h"), be32 (0), be32 (1) }) },
        { "bundle", cat ({ padded ("#bundle"), be32 (0), be32 (1), be32 (12), padded ("/a"), padded (",") }) },
        { "neither message nor bundle", cat ({ padded ("abc"), padded (",") }) },
        { "address with a space", cat ({ padded ("/a b"), padded (",") }) },
        { "address with '#'", cat ({ padded ("/a#b"), padded (",") }) },
        { "address with a tab", cat ({ padded ("/a\tb"), padded (",") }) },
        { "address with non-ASCII text", cat ({ padded ("/caf\xc3\xa9"), padded (",") }) },
    };

    JuceReceiverReference juce;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_FALSE (decode (c.bytes).has_value());
        EXPECT_EQ (juce.deliveredFor (c.bytes).size(), c.juceDeliversCutShort ? 1u : 0u);
    }
}

// JUCE reads broken and overlong UTF-8 sequences as the ASCII characters they stand for (a stray
// 0xAF as '/', on which its address tokeniser copies a negative length; C0 BB as ';', after
// which its case-blind search and substring write past the text), so it delivers such
// addresses, and the decoder's searches then read and write past them (found by a flood of
// random datagrams and by fuzzing the reply decoder; under AddressSanitizer each aborts).
// JUCE's receiver is no reference here.
TEST (OscDecoder, AddressThatIsNotAsciiDecodesToNothing)
{
    const char* addresses[] = {
        "/a\xaf/b",
        "/\xaf",
        "/x/\x81\x82\xaf",
        "/ab\xe0\xaf",
        "/{v/plugi\xaf/obj/render/mode/13",
        "/qv/plugin/layer/2/q\xbbq/obj\xe0\xbb",
        "/over\xc1\xa0long",
        "/qv/plugin/layer/2/DD\xc0\xbb"
        "DDmetelralD,DD\xc0\xbb"
        "l/2",
    };
    for (const auto* address : addresses)
    {
        SCOPED_TRACE (address);
        EXPECT_FALSE (decode (cat ({ padded (address), padded (",i"), be32 (1) })).has_value());
        EXPECT_FALSE (decode (cat ({ padded (address), padded (",") })).has_value());
    }
}

TEST (OscDecoder, AcceptsTheOddButValidDatagramsJuceAccepts)
{
    const Bytes cases[] = {
        cat ({ padded ("/"), padded (",") }),
        cat ({ padded ("/a//b/"), padded (",i"), be32 (3) }),
        cat ({ padded ("/a"), padded (",bi"), be32 (0), be32 (9) }),
        cat ({ padded ("/a"), padded (",s"), padded ("\xff\xfe not UTF-8") }),
    };

    JuceReceiverReference juce;

    for (const auto& bytes : cases)
    {
        const auto ours = decode (bytes);
        const auto reference = juce.deliveredFor (bytes);
        ASSERT_TRUE (ours.has_value());
        ASSERT_EQ (reference.size(), 1u);
        EXPECT_TRUE (sameMessage (*ours, reference[0]));
    }
}

TEST (OscDecoder, AgreesWithJuceOnMutatedDatagrams)
{
    // Addresses free of 'b', so that a mutation that makes a blob tag is easy to recognise:
    // those datagrams are kept from JUCE, whose blob reader overflows on huge lengths.
    const Bytes seeds[] = {
        encodeWithJuce (makeMessage ("/qv/plugin/master/level", { -12.5f })),
        encodeWithJuce (makeMessage ("/qv/plugin/tempo", { 120.0f })),
        encodeWithJuce (makeMessage ("/x/y", { juce::int32 (5), juce::String ("text"), 1.0f })),
        encodeWithJuce (makeMessage ("/qv/plugin/layer/3/on", { juce::int32 (1), juce::OSCColour { 1, 2, 3, 4 } })),
    };

    JuceReceiverReference juce;
    std::mt19937 random (20230510);
    int compared = 0;

    for (int round = 0; round < 1500; ++round)
    {
        Bytes bytes = seeds[random() % std::size (seeds)];
        const int edits = 1 + int (random() % 3);

        for (int e = 0; e < edits && ! bytes.empty(); ++e)
        {
            const size_t at = random() % bytes.size();
            switch (random() % 4)
            {
                case 0:
                    bytes.resize (at);
                    break;
                case 1:
                    bytes[at] = uint8_t (random());
                    break;
                case 2:
                    bytes.insert (bytes.begin() + long (at), uint8_t (random()));
                    break;
                default:
                    bytes[at] = uint8_t (std::string_view ("\0,/#ifsrbTx", 11)[random() % 11]);
                    break;
            }
        }

        const auto ours = decode (bytes);

        // Decoded all the same, so that the sanitizer builds watch every read.
        if (std::find (bytes.begin(), bytes.end(), uint8_t ('b')) != bytes.end())
            continue;

        // An address that is not ASCII is dropped here; JUCE delivers some of them and then
        // works past their end.
        const auto zero = std::find (bytes.begin(), bytes.end(), uint8_t (0));
        if (std::any_of (bytes.begin(), zero, [] (uint8_t b) { return b >= 0x80; }))
        {
            EXPECT_FALSE (ours.has_value()) << "round " << round;
            continue;
        }

        const auto reference = juce.deliveredFor (bytes);
        ++compared;
        ASSERT_EQ (ours.has_value(), reference.size() == 1) << "round " << round;
        if (ours.has_value())
            EXPECT_TRUE (sameMessage (*ours, reference[0])) << "round " << round;
    }

    EXPECT_GT (compared, 1000);
}

TEST (IPv4Text, OnlyStrictDottedQuadsParse)
{
    const std::pair<const char*, const char*> good[] = {
        { "127.0.0.1", "127.0.0.1" },
        { "0.0.0.0", "0.0.0.0" },
        { "255.255.255.255", "255.255.255.255" },
        { "10.1.20.3", "10.1.20.3" },
    };
    for (const auto& [text, expected] : good)
    {
        const auto parsed = parseIPv4Address (text);
        ASSERT_TRUE (parsed.has_value()) << text;
        EXPECT_EQ (parsed->toString(), juce::String (expected));
        EXPECT_FALSE (parsed->isIPv6);
    }

    const char* bad[] = { "", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.-4", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "::1", "::ffff:1.2.3.4", "1.2.3.4:5342", "a.b.c.d", "1.2.3.1000", "localhost" };
    for (const auto* text : bad)
        EXPECT_FALSE (parseIPv4Address (text).has_value()) << text;

    EXPECT_EQ (*parseIPv4Address ("192.168.1.20"), juce::IPAddress (192, 168, 1, 20));
}

TEST (ReplyReceiver, ASecondBindOfAHeldPortFails)
{
    RecordingListener listener;
    ReplyReceiver first (listener);
    ASSERT_TRUE (first.connect (0));
    const int port = first.getBoundPort();
    ASSERT_GT (port, 0);

    ReplyReceiver second (listener);
    EXPECT_FALSE (second.connect (port)) << "held by a receiver of ours";
    EXPECT_FALSE (second.isConnected());

    first.close();
    EXPECT_EQ (first.getBoundPort(), 0);
    ASSERT_TRUE (second.connect (port)) << "a closed receiver frees its port";
    second.close();

    {
        juce::DatagramSocket juceSocket; // sets address reuse, as JUCE's OSC receiver does
        ASSERT_TRUE (juceSocket.bindToPort (port));
        EXPECT_FALSE (second.connect (port)) << "held by a JUCE socket";
    }
    {
        UdpSocket reusing ("0.0.0.0", port, true);
        ASSERT_TRUE (reusing.isBound());
        EXPECT_FALSE (second.connect (port)) << "held by a socket with SO_REUSEADDR and SO_REUSEPORT";
    }
    {
        UdpSocket loopbackOnly ("127.0.0.1", port);
        ASSERT_TRUE (loopbackOnly.isBound());
        EXPECT_FALSE (second.connect (port)) << "held on one local address";
    }

    EXPECT_TRUE (second.connect (port));
}

TEST (ReplyReceiver, DeliversOnTheMessageThreadInOrderWithTheSender)
{
    RecordingListener listener;
    ReplyReceiver receiver (listener);
    ASSERT_TRUE (receiver.connect (0));

    UdpSocket engine ("127.0.0.1");
    UdpSocket foreign ("127.0.0.2");
    ASSERT_TRUE (engine.isBound() && foreign.isBound());

    // One at a time: two sockets' datagrams keep no order between them.
    const auto sendAndWait = [&] (const UdpSocket& from, const Bytes& bytes, uint64_t count) {
        from.sendTo ("127.0.0.1", receiver.getBoundPort(), bytes);
        return waitForCondition ([&] { return receiver.getStats().datagrams == count; });
    };
    ASSERT_TRUE (sendAndWait (engine, numbered (1), 1));
    ASSERT_TRUE (sendAndWait (foreign, numbered (2), 2));
    ASSERT_TRUE (sendAndWait (engine, raw ("junk"), 3));
    ASSERT_TRUE (sendAndWait (engine, numbered (3), 4));

    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.messages.size() == 3; }));
    EXPECT_TRUE (listener.onMessageThread);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (listener.messages[size_t (i)][0].getInt32(), i + 1);

    EXPECT_EQ (listener.senders[0].address, juce::IPAddress (127, 0, 0, 1));
    EXPECT_EQ (listener.senders[0].port, engine.port());
    EXPECT_EQ (listener.senders[1].address, juce::IPAddress (127, 0, 0, 2));
    EXPECT_EQ (listener.senders[1].port, foreign.port());
    EXPECT_EQ (listener.senders[1].address, *parseIPv4Address ("127.0.0.2"));

    const auto stats = receiver.getStats();
    EXPECT_EQ (stats.datagrams, 4u);
    EXPECT_EQ (stats.undecodable, 1u);
}

TEST (ReplyReceiver, CloseIsPromptAndEndsDeliveries)
{
    RecordingListener listener;
    ReplyReceiver receiver (listener);
    ASSERT_TRUE (receiver.connect (0));
    const int port = receiver.getBoundPort();
    UdpSocket engine;

    // Queued but not yet delivered when the receiver closes: never delivered.
    engine.sendTo ("127.0.0.1", port, numbered (1));
    ASSERT_TRUE (waitForCondition ([&] { return receiver.getStats().datagrams == 1; }));

    // The reading thread is blocked waiting for datagrams; close from another thread as a
    // host's thread would, and wait for it with a deadline.
    auto closing = std::async (std::launch::async, [&] { receiver.close(); });
    ASSERT_EQ (closing.wait_for (kDeadline), std::future_status::ready);

    EXPECT_FALSE (receiver.isConnected());
    pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (50));
    EXPECT_TRUE (listener.messages.empty());

    // A close made by a delivery ends the batch it belongs to.
    ASSERT_TRUE (receiver.connect (port));
    listener.onReply = [&] { receiver.close(); };
    engine.sendTo ("127.0.0.1", port, numbered (2));
    engine.sendTo ("127.0.0.1", port, numbered (3));
    ASSERT_TRUE (waitForCondition ([&] { return receiver.getStats().datagrams == 3; })) << "counted since the receiver was made";
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! listener.messages.empty(); }));
    pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (50));
    ASSERT_EQ (listener.messages.size(), 1u);
    EXPECT_EQ (listener.messages[0][0].getInt32(), 2);

    UdpSocket rebinding ("0.0.0.0", port);
    EXPECT_TRUE (rebinding.isBound()) << "the port is free again";
}

TEST (ReplyReceiver, AFloodKeepsOrderInABoundedQueueDrainedByOneCallback)
{
    constexpr size_t kCapacity = 64;
    constexpr int kSent = 1000;

    RecordingListener listener;
    ReplyReceiver receiver (listener, kCapacity);
    ASSERT_TRUE (receiver.connect (0));
    UdpSocket engine;

    // The message thread is busy elsewhere meanwhile: nothing is delivered, the queue stays
    // within its bound and the oldest entries give way.
    // (A datagram is counted as read before it is queued: each wait is for both.)
    for (int i = 0; i < kSent; ++i)
    {
        engine.sendTo ("127.0.0.1", receiver.getBoundPort(), numbered (i));
        const auto read = uint64_t (i + 1);
        ASSERT_TRUE (waitForCondition ([&] {
            const auto s = receiver.getStats();
            return s.datagrams == read && s.overflowed == (read > kCapacity ? read - kCapacity : 0u);
        }));
    }

    auto stats = receiver.getStats();
    EXPECT_EQ (stats.batches, 0u);
    EXPECT_EQ (stats.highWater, kCapacity);
    EXPECT_EQ (stats.overflowed, uint64_t (kSent) - kCapacity);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.messages.size() == kCapacity; }));
    pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (50));
    ASSERT_EQ (listener.messages.size(), kCapacity);

    for (size_t i = 0; i < kCapacity; ++i)
        EXPECT_EQ (listener.messages[i][0].getInt32(), int (kSent - kCapacity + i));

    EXPECT_EQ (receiver.getStats().batches, 1u);
}

// A flood from a sender the listener does not want is dropped on the reading thread: it takes
// no place in the bounded queue, so the wanted reply that came before it is still delivered
// (it used to be pushed out by the flood; found by the foreign-flood test).
TEST (ReplyReceiver, AFloodFromAnUnwantedSenderLeavesTheWantedRepliesInTheQueue)
{
    constexpr size_t kCapacity = 16;
    constexpr int kFlood = 200;

    struct EngineOnlyListener final : ReplyReceiver::Listener
    {
        void replyReceived (const juce::OSCMessage& message, const ReplySender&) override { messages.push_back (message); }
        bool isWantedSender (const ReplySender& sender) override { return sender.address == juce::IPAddress ("127.0.0.1"); }
        std::vector<juce::OSCMessage> messages;
    } listener;

    ReplyReceiver receiver (listener, kCapacity);
    ASSERT_TRUE (receiver.connect (0));
    UdpSocket engine { "127.0.0.1" };
    UdpSocket foreign { "127.0.0.2" };
    ASSERT_TRUE (foreign.isBound());

    // The message thread is busy meanwhile: the reply and then the flood wait to be read.
    engine.sendTo ("127.0.0.1", receiver.getBoundPort(), numbered (-1));
    for (int i = 0; i < kFlood; ++i)
        foreign.sendTo ("127.0.0.1", receiver.getBoundPort(), numbered (i));
    ASSERT_TRUE (waitForCondition ([&] { return receiver.getStats().datagrams == uint64_t (kFlood + 1); }));

    const auto stats = receiver.getStats();
    EXPECT_EQ (stats.unwanted, uint64_t (kFlood));
    EXPECT_EQ (stats.overflowed, 0u);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! listener.messages.empty(); }));
    ASSERT_EQ (listener.messages.size(), 1u);
    EXPECT_EQ (listener.messages[0][0].getInt32(), -1);
}

// On Linux the kernel drops what the wanted sender did not send, from the bind on: such
// datagrams are never read, so however many there are, they take no room in the socket's
// buffer. A change of sender takes effect at once, on the bound socket.
TEST (ReplyReceiver, TheKernelDropsDatagramsFromOtherSendersThanTheWantedOne)
{
    RecordingListener listener; // wants everything itself: only the kernel's filter tells
    ReplyReceiver receiver (listener);
    receiver.setWantedSender (0x7f000001); // 127.0.0.1
    ASSERT_TRUE (receiver.connect (0));
    const int port = receiver.getBoundPort();
    UdpSocket first ("127.0.0.1"), second ("127.0.0.2");
    ASSERT_TRUE (second.isBound());

    const auto floodThenReply = [&] (const UdpSocket& flooder, const UdpSocket& wanted, int value, uint64_t read) {
        for (int i = 0; i < 500; ++i)
            flooder.sendTo ("127.0.0.1", port, numbered (i));
        wanted.sendTo ("127.0.0.1", port, numbered (value));
        return pumpMessagesUntil ([&] { return ! listener.messages.empty() && listener.messages.back()[0].getInt32() == value; }) && receiver.getStats().datagrams == read;
    };

    EXPECT_TRUE (floodThenReply (second, first, -1, 1));
    receiver.setWantedSender (0x7f000002);
    EXPECT_TRUE (floodThenReply (first, second, -2, 2));

    ASSERT_EQ (listener.messages.size(), 2u);
    EXPECT_EQ (listener.senders[1].address, juce::IPAddress (127, 0, 0, 2));

    // Nothing is wanted without a sender.
    receiver.setWantedSender (0);
    first.sendTo ("127.0.0.1", port, numbered (1));
    second.sendTo ("127.0.0.1", port, numbered (2));
    pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (50));
    EXPECT_EQ (receiver.getStats().datagrams, 2u);
}

// Should the kernel refuse the filter for a new sender, the filter of the old one must not stay:
// it would keep out every reply of the new engine for good. The reading thread's test then tells
// the senders apart, and the log says so, once.
TEST (ReplyReceiver, AFilterTheKernelRefusesLeavesTheNewSenderHeard)
{
    static std::atomic<bool> refuseFilters { false };
    const auto setOption = [] (int fd, int level, int name, const void* value, socklen_t size) {
        if (refuseFilters && level == SOL_SOCKET && name == SO_ATTACH_FILTER)
        {
            errno = ENOMEM;
            return -1;
        }
        return ::setsockopt (fd, level, name, value, size);
    };

    struct LogLines final : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } log;
    juce::Logger::setCurrentLogger (&log);
    const juce::ScopeGuard restoreLogger { [] { juce::Logger::setCurrentLogger (nullptr); } };

    struct EngineListener final : ReplyReceiver::Listener
    {
        void replyReceived (const juce::OSCMessage& message, const ReplySender& sender) override
        {
            messages.push_back (message);
            senders.push_back (sender);
        }
        bool isWantedSender (const ReplySender& sender) override { return sender.address == juce::IPAddress (engine.load()); }
        std::atomic<uint32_t> engine { 0 };
        std::vector<juce::OSCMessage> messages;
        std::vector<ReplySender> senders;
    } listener;

    const auto target = [&] (ReplyReceiver& receiver, uint32_t address) {
        listener.engine = address;
        receiver.setWantedSender (address);
    };

    ReplyReceiver receiver (listener, ReplyReceiver::kDefaultQueueCapacity, setOption);
    target (receiver, 0x7f000001); // 127.0.0.1, with its filter in place
    ASSERT_TRUE (receiver.connect (0));
    const int port = receiver.getBoundPort();
    UdpSocket oldEngine ("127.0.0.1"), newEngine ("127.0.0.2");
    ASSERT_TRUE (newEngine.isBound());

    refuseFilters = true;
    target (receiver, 0x7f000002);
    newEngine.sendTo ("127.0.0.1", port, numbered (2));
    EXPECT_TRUE (pumpMessagesUntil ([&] { return ! listener.messages.empty(); })) << receiver.getStats().datagrams << " datagrams read";

    // The old engine is read now, and dropped before the queue.
    oldEngine.sendTo ("127.0.0.1", port, numbered (1));
    EXPECT_TRUE (waitForCondition ([&] { return receiver.getStats().unwanted == 1; }));

    // Refused again on the next change, and on a new bind: still one line.
    target (receiver, 0x7f000001);
    ASSERT_TRUE (receiver.connect (port));
    pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (50));

    ASSERT_EQ (listener.messages.size(), 1u);
    EXPECT_EQ (listener.messages[0][0].getInt32(), 2);
    EXPECT_EQ (listener.senders[0].address, juce::IPAddress (127, 0, 0, 2));
    ASSERT_EQ (log.lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (log.lines[0].contains ("filter")) << log.lines[0];
}

TEST (ReplyReceiver, AsksForMoreThanTheDefaultReceiveBuffer)
{
    RecordingListener listener;
    ReplyReceiver receiver (listener);
    ASSERT_TRUE (receiver.connect (0));

    int defaultSize = 0;
    std::ifstream ("/proc/sys/net/core/rmem_default") >> defaultSize;
    ASSERT_GT (defaultSize, 0);
    EXPECT_GT (receiver.getReceiveBufferSize(), defaultSize);

    receiver.close();
    EXPECT_EQ (receiver.getReceiveBufferSize(), 0);
}
