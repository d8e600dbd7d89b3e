// The reply receiver and the engine stand-in against each other and against liblo's oscsend
// and oscdump, an OSC implementation that shares no code with either. Every process runs in
// this test's private network namespace.

#include "NetworkTestHelpers.h"
#include "OscCodec.h"
#include "ReplyReceiver.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace testing_helpers;

namespace
{
const std::string kEngine = QUORVANE_ENGINE_PROGRAM;

// Keeps each delivered message and its sender in arrival order, so messages[i] and senders[i] come
// from the same datagram, and the tests index both by that order.
struct RecordingListener final : quorv::ReplyReceiver::Listener
{
    void replyReceived (const juce::OSCMessage& message, const quorv::ReplySender& sender) override
    {
        messages.push_back (message);
        senders.push_back (sender);
    }

    std::vector<juce::OSCMessage> messages;
    std::vector<quorv::ReplySender> senders;
};

// A port is held once a socket of ours, which does not reuse ports, cannot bind it.
bool portIsHeld (int port)
{
    // The probe socket is a temporary, gone again by the time this returns.
    return ! UdpSocket ("0.0.0.0", port).isBound();
}

// Starts the stand-in and waits until it listens.
std::unique_ptr<ChildProcess> startEngine (std::vector<std::string> options)
{
    // The program path becomes the first entry of the argument vector.
    options.insert (options.begin(), kEngine);
    auto engine = std::make_unique<ChildProcess> (options);
    EXPECT_TRUE (engine->waitForText ("# listening on").has_value());
    return engine;
}
} // namespace

TEST (LibloPeer, OscsendReachesTheReplyReceiverAsJuceWouldDeliverIt)
{
    RecordingListener listener;
    quorv::ReplyReceiver receiver (listener);
    // Port 0 lets the system pick a free port, which is read back for oscsend.
    ASSERT_TRUE (receiver.connect (0));
    const auto port = std::to_string (receiver.getBoundPort());

    // Five datagrams, two of them with tags the receiver cannot decode, so three messages are
    // expected at the listener.
    const std::vector<std::vector<std::string>> sends = {
        { "/qv/plugin/obj/pos/xyz/12", "fff", "0.1", "0.2", "0.3" },
        { "/qv/plugin/obj/space/12", "i", "2" },
        { "/qv/plugin/x", "T" },      // a tag JUCE does not support: dropped
        { "/qv/plugin/x", "h", "5" }, // the same
        { "/qv/plugin/x", "s", "hello" },
    };
    for (const auto& s : sends)
    {
        std::vector<std::string> command { "oscsend", "127.0.0.1", port };
        command.insert (command.end(), s.begin(), s.end());
        ASSERT_EQ (runProgram (command), 0) << s[0];
    }

    // Waits for the three deliveries and for all five datagrams to be counted, so the two dropped
    // ones have been seen before undecodable is checked.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.messages.size() == 3 && receiver.getStats().datagrams == 5; }));
    EXPECT_EQ (receiver.getStats().undecodable, 2u);

    const auto& position = listener.messages[0];
    EXPECT_EQ (position.getAddressPattern().toString(), "/qv/plugin/obj/pos/xyz/12");
    ASSERT_EQ (position.size(), 3);
    EXPECT_EQ (position[0].getFloat32(), 0.1f);
    EXPECT_EQ (position[2].getFloat32(), 0.3f);
    EXPECT_EQ (listener.messages[1][0].getInt32(), 2);
    EXPECT_EQ (listener.messages[2][0].getString(), "hello");
    EXPECT_EQ (listener.senders[0].address, juce::IPAddress (127, 0, 0, 1));
}

TEST (LibloPeer, TheStandInLearnsFromOscsendAndAnswersOscdump)
{
    ChildProcess oscdump ({ "oscdump", "-L", "5342" });
    ASSERT_TRUE (waitForCondition ([] { return portIsHeld (5342); }));

    auto engine = startEngine ({ "--mode", "model", "--no-hex" });

    ASSERT_EQ (runProgram ({ "oscsend", "127.0.0.1", "5341", "/qv/plugin/obj/pos/xyz/7", "fff", "0.1", "0.2", "0.3" }), 0);
    ASSERT_EQ (runProgram ({ "oscsend", "127.0.0.1", "5341", "/qv/plugin/layer/2/obj/level/7", "f", "-6.5" }), 0);
    ASSERT_EQ (runProgram ({ "oscsend", "127.0.0.1", "5341", "/qv/plugin/obj/render/width/7", "i", "1" }), 0);
    EXPECT_TRUE (engine->waitForText ("/qv/plugin/obj/pos/xyz/7 ,fff 0.1 0.2 0.3").has_value());
    EXPECT_TRUE (engine->waitForText ("/qv/plugin/obj/render/width/7 ,i 1  [ignored: expects ,f]").has_value());

    ASSERT_EQ (runProgram ({ "oscsend", "127.0.0.1", "5341", "/qv/plugin/obj/request/7", "i", "7" }), 0);

    // oscdump prints the tags without their leading comma and floats with six decimals.
    EXPECT_TRUE (oscdump.waitForText ("/qv/plugin/obj/pos/xyz/7 fff 0.100000 0.200000 0.300000").has_value());
    EXPECT_TRUE (oscdump.waitForText ("/qv/plugin/obj/render/width/7 f 1.000000").has_value());
    EXPECT_TRUE (oscdump.waitForText ("/qv/plugin/rev/obj/on/7 i 1").has_value());
    EXPECT_TRUE (oscdump.waitForText ("/qv/plugin/layer/2/obj/level/7 f -6.500000").has_value());
    EXPECT_TRUE (oscdump.waitForText ("/qv/plugin/layer/1/obj/on/7 i 1").has_value());
}

TEST (EngineStandInProcess, RepliesAndInjectionsReachTheReplyReceiver)
{
    RecordingListener listener;
    quorv::ReplyReceiver receiver (listener);
    ASSERT_TRUE (receiver.connect (0));

    auto engine = startEngine ({ "--mode", "model", "--reply-port", std::to_string (receiver.getBoundPort()) });
    UdpSocket plugin;

    const auto request = standin::encodeOsc ({ "/qv/plugin/obj/request/3", { standin::OscArg::int32 (3) } });
    ASSERT_TRUE (plugin.sendTo ("127.0.0.1", 5341, request));
    // One request for object 3 gives eleven replies.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.messages.size() == 11; }));
    EXPECT_EQ (listener.messages[0].getAddressPattern().toString(), "/qv/plugin/obj/pos/xyz/3");
    EXPECT_EQ (listener.senders[0].address, juce::IPAddress (127, 0, 0, 1));
    EXPECT_EQ (listener.senders[0].port, 5341) << "replies leave the engine's own port";

    // Engine-side changes and injected oddities, through the control channel, one at a time
    // since datagrams from two sockets keep no order between them.
    const char* commands[] = {
        "set 3 width 0.25",
        "send /qv/plugin/obj/pos/xyz/3 ,fff nan inf 1e39",
        "send-from 127.0.0.2 /qv/plugin/obj/space/3 ,i 2147483647",
        "raw 2f71762f00000000", // no type tags: not delivered
        "send /qv/plugin/obj/space/3",
    };
    // Each command waits for its own datagram to be counted, not delivered, since the raw one is
    // counted but never reaches the listener.
    for (const auto* command : commands)
    {
        const auto before = receiver.getStats().datagrams;
        ASSERT_TRUE (engine->writeLine (command));
        ASSERT_TRUE (waitForCondition ([&] { return receiver.getStats().datagrams == before + 1; })) << command;
    }
    // Four of the five commands deliver a message, so 11 + 4 = 15, and only the raw datagram is
    // undecodable.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.messages.size() == 15; }));
    EXPECT_EQ (receiver.getStats().undecodable, 1u);

    EXPECT_EQ (listener.messages[11][0].getFloat32(), 0.25f);
    // NaN never compares equal, so it is checked with isnan.
    EXPECT_TRUE (std::isnan (listener.messages[12][0].getFloat32()));
    EXPECT_EQ (listener.messages[12][2].getFloat32(), INFINITY);
    EXPECT_EQ (listener.messages[13][0].getInt32(), 2147483647);
    // The send-from command makes its datagram come from 127.0.0.2.
    EXPECT_EQ (listener.senders[13].address, juce::IPAddress (127, 0, 0, 2)) << "a foreign sender";
    EXPECT_EQ (listener.messages[14].size(), 0);

    engine->writeLine ("quit");
    EXPECT_EQ (engine->wait(), 0);
}

TEST (EngineStandInProcess, RefusesAPortInUseAndExplainsItsOptions)
{
    UdpSocket holder ("0.0.0.0", 5341);
    ASSERT_TRUE (holder.isBound());
    ChildProcess engine ({ kEngine });
    EXPECT_EQ (engine.wait(), 1);

    // Help lists the modes and exits with 0; an unknown mode exits with 2.
    ChildProcess help ({ kEngine, "--help" });
    EXPECT_TRUE (help.waitForText ("--mode silent|echo|model").has_value());
    EXPECT_EQ (help.wait(), 0);
    EXPECT_EQ (runProgram ({ kEngine, "--mode", "loud" }), 2);
}
