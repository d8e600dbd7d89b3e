#include "Controller.h"
#include "NetworkTestHelpers.h"
#include "PluginProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

using namespace quorv;
using namespace quorv::test;
using testing_helpers::Bytes;
using testing_helpers::UdpSocket;

namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// "address ,tags values" with floats written exactly, so that single-precision results can be
// compared as text.
std::string describe (const juce::OSCMessage& m)
{
    std::string out = m.getAddressPattern().toString().toStdString() + " ,";
    std::string values;
    for (const auto& a : m)
    {
        char buffer[32];
        if (a.isFloat32())
        {
            out += 'f';
            std::snprintf (buffer, sizeof (buffer), " %.9g", (double) a.getFloat32());
        }
        else if (a.isInt32())
        {
            out += 'i';
            std::snprintf (buffer, sizeof (buffer), " %d", a.getInt32());
        }
        else
        {
            out += '?';
            buffer[0] = 0;
        }
        values += buffer;
    }
    return out + values;
}

std::string f (float v)
{
    char buffer[32];
    std::snprintf (buffer, sizeof (buffer), "%.9g", (double) v);
    return buffer;
}

juce::OSCMessage reply (const juce::String& address, std::initializer_list<juce::OSCArgument> args)
{
    juce::OSCMessage m { juce::OSCAddressPattern (address) };
    for (const auto& a : args)
        m.addArgument (a);
    return m;
}

// The datagram JUCE's OSC sender makes of a message.
testing_helpers::Bytes encodeWithOscSender (const juce::OSCMessage& m)
{
    testing_helpers::UdpSocket sink;
    juce::OSCSender sender;
    if (! sender.connect ("127.0.0.1", sink.port()) || ! sender.send (m))
        return {};
    return sink.receive().value_or (testing_helpers::Bytes {});
}

// The engine link with ticks driven by hand and the engine played by a socket on 5341.
class EngineLink : public ::testing::Test
{
protected:
    void SetUp() override { CController::UseManualTicks (true); }

    void TearDown() override
    {
        plugins.clear();
        CController::UseManualTicks (false);
    }

    CPlugin& add()
    {
        plugins.push_back (std::make_unique<CPlugin>());
        hostActivates (*plugins.back());
        return *plugins.back();
    }

    CController& link() { return *CController::GetInstanceWithoutCreating(); }

    // Every instance's posts sorted, then n ticks.
    void tick (int n = 1)
    {
        for (auto& p : plugins)
            settle (p->m_messageHandler);
        for (int i = 0; i < n; ++i)
            link().timerCallback();
    }

    void passQuietPeriod() { tick (CController::kQuietTicks); }

    // What the engine received since the last call.
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        while (auto bytes = engine.receive (std::chrono::milliseconds (0)))
            if (auto m = decodeOscMessage (bytes->data(), bytes->size()))
                out.push_back (describe (*m));
        return out;
    }

    // Writes a value as the host would, and lets the change reach the link's pending set.
    void hostSets (CPlugin& p, I index, float value)
    {
        p.SetParameterValue (DataChangeSource::Processor, index, value);
        settle (p.m_messageHandler);
    }

    void engineReplies (const juce::OSCMessage& m) { link().oscMessageReceived (m); }

    testing_helpers::UdpSocket engine { "127.0.0.1", CController::kPortOut };
    std::vector<std::unique_ptr<CPlugin>> plugins;
};
} // namespace

TEST (ControllerHelpers, AdvertisedHostNameDropsTheLastLocalSuffix)
{
    const std::pair<const char*, const char*> cases[] = {
        { "studio.local", "studio" },
        { "Studio.LOCAL", "Studio" },
        { "a.local.b.local", "a.local.b" },
        { "mixer", "mixer" },
        { ".local", "" },
        { "stage.local.lan", "stage" },
        { "", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (advertisedHostName (in), out) << in;
}

TEST (ControllerHelpers, LeadingNumbersAreReadLikeAtoiButSaturate)
{
    const std::pair<const char*, int> cases[] = {
        { "12", 12 },
        { "12abc", 12 },
        { "  -7", -7 },
        { "+5x", 5 },
        { "abc", 0 },
        { "", 0 },
        { "012", 12 },
        { "99999999999999999999", std::numeric_limits<int>::max() },
        { "-99999999999999999999", std::numeric_limits<int>::min() },
        { "2147483647", std::numeric_limits<int>::max() },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (parseLeadingInt (in), out) << in;
}

// The one test of what may be an engine, for the state loader and the window alike: a dotted
// IPv4 address that a reply can come from.
TEST (ControllerHelpers, EngineAddressesAreDottedUnicastAddresses)
{
    const std::pair<const char*, bool> cases[] = {
        { "127.0.0.1", true },
        { "192.168.1.20", true },
        { "223.255.255.255", true },
        { "0.0.0.0", false },
        { "255.255.255.255", false },
        { "224.0.0.0", false },
        { "224.0.0.251", false },
        { "239.255.255.255", false },
        { "192.168.001.20", false },
        { "", false },
    };
    for (const auto& [text, engine] : cases)
    {
        const auto parsed = parseEngineAddress (text);
        EXPECT_EQ (parsed.has_value(), engine) << text;
        if (parsed)
            EXPECT_EQ (parsed->toString(), juce::String (text));
    }
}

TEST (ControllerHelpers, DatagramsAreTheBytesJucesOscSenderWrites)
{
    // Address lengths that need each amount of padding, one to three arguments of both kinds,
    // numbers of one to three digits and a negative one.
    struct Case
    {
        const char* format;
        int first, second;
        std::vector<juce::OSCArgument> arguments;
    };
    const std::vector<Case> cases = {
        { "/qv/plugin/tempo", 0, 0, { 128.5f } },
        { "/qv/plugin/obj/pos/xyz/%d", 1, 0, { 0.25f, 0.5f, 1.0f } },
        { "/qv/plugin/obj/pos/xyz/%d", 12, 0, { 0.0f, -0.0f, 0.001f } },
        { "/qv/plugin/obj/pos/xyz/%d", 128, 0, { 1.0f, 1.0f, 1.0f } },
        { "/qv/plugin/obj/request/%d", 7, 0, { 7 } },
        { "/qv/plugin/layer/%d/obj/level/%d", 3, 12, { -12.3f } },
        { "/qv/plugin/layer/%d/obj/on/%d", 12, 128, { 1 } },
        { "/qv/plugin/obj/space/%d", -5, 0, { -2147483647 - 1 } },
        { "/qv/plugin/master/on", 0, 0, { 0 } },
        { "/qv/plugin/snapshot/num", 0, 0, { 1024.0f } },
    };

    UdpSocket engine;
    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", engine.port()));

    for (const auto& c : cases)
    {
        juce::OSCMessage message { juce::OSCAddressPattern (juce::String::formatted (c.format, c.first, c.second)) };
        OscDatagram datagram;
        datagram.start (c.format, c.first, c.second);
        for (const auto& a : c.arguments)
        {
            message.addArgument (a);
            if (a.isFloat32())
                datagram.addFloat32 (a.getFloat32());
            else
                datagram.addInt32 (a.getInt32());
        }

        ASSERT_TRUE (sender.sendToIPAddress ("127.0.0.1", engine.port(), message));
        const auto juces = engine.receive();
        ASSERT_TRUE (juces.has_value());
        const auto bytes = datagram.encode();
        EXPECT_EQ (Bytes (bytes.begin(), bytes.end()), *juces) << c.format;
    }

    // Too many arguments make no datagram at all rather than a wrong one.
    OscDatagram tooMany;
    tooMany.start ("/qv/plugin/tempo").addInt32 (1).addInt32 (2).addInt32 (3).addInt32 (4);
    EXPECT_EQ (tooMany.encode().size(), 0u);
}

TEST_F (EngineLink, NewInstancesTakeTheirNumberFromThoseRegisteredBefore)
{
    struct Case
    {
        std::vector<std::pair<int, int>> registered; // object number, pair on
        int next;
    };
    const Case cases[] = {
        { {}, 1 },
        { { { 1, 0 } }, 2 },
        { { { 1, 1 } }, 3 },
        { { { 1, 0 }, { 2, 0 }, { 3, 1 } }, 5 },
        { { { 7, 0 }, { 2, 0 } }, 8 },
        { { { 3, 0 }, { 10, 0 }, { 4, 0 } }, 11 },
        { { { 4, 0 }, { 3, 0 } }, 5 },
        { { { 10, 1 }, { 11, 0 } }, 12 },
        // A running value, not the largest number plus its pair: an instance at the running
        // value does not raise it, whatever its pair.
        { { { 5, 0 }, { 5, 1 } }, 6 },
        { { { 7, 0 }, { 7, 1 }, { 3, 1 } }, 8 },
        { { { 128, 0 } }, 128 },
        { { { 128, 1 } }, 128 },
    };

    for (const auto& c : cases)
    {
        for (const auto& [number, pair] : c.registered)
        {
            auto& p = add();
            p.m_paramObjectNumber->SetParameterValue ((float) number);
            p.m_paramPairOn->SetParameterValue (pair);
        }
        EXPECT_EQ (truncateToInt (add().m_paramObjectNumber->get()), c.next) << "after " << c.registered.size() << " instances";
        plugins.clear();
        EXPECT_EQ (CController::GetInstanceWithoutCreating(), nullptr);
    }
}

TEST_F (EngineLink, RemovalPostsTheListChangeAndTheLastOneEndsTheController)
{
    auto& first = add();
    add();
    drain (first.m_messageHandler);

    plugins.pop_back();
    settle (first.m_messageHandler);
    EXPECT_EQ (pendingSource (first.m_messageHandler, T::ProcessorList), DataChangeSource::Remote);
    EXPECT_NE (CController::GetInstanceWithoutCreating(), nullptr);

    // A controller whose address was changed is gone with the last instance; the next one
    // starts afresh.
    link().SetIpAddress (DataChangeSource::Editor, "10.0.0.9");
    plugins.clear();
    EXPECT_EQ (CController::GetInstanceWithoutCreating(), nullptr);

    auto& again = add();
    EXPECT_EQ (link().GetIpAddress(), OSC_DEFAULT_IP);
    EXPECT_EQ (truncateToInt (again.m_paramObjectNumber->get()), 1);
}

TEST_F (EngineLink, AddressChangePostsToEveryInstanceAndRestartsTheQuietPeriod)
{
    auto& a = add();
    auto& b = add();
    passQuietPeriod();
    drain (a.m_messageHandler);
    drain (b.m_messageHandler);

    link().SetIpAddress (DataChangeSource::Editor, OSC_DEFAULT_IP);
    for (auto* p : { &a, &b })
    {
        settle (p->m_messageHandler);
        EXPECT_FALSE (pendingSource (p->m_messageHandler, T::IpAddress).has_value());
    }
    EXPECT_EQ (link().GetStartupTicks(), CController::kQuietTicks);

    link().SetIpAddress (DataChangeSource::Editor, "127.0.0.2");
    EXPECT_EQ (link().GetStartupTicks(), 0);
    for (auto* p : { &a, &b })
    {
        settle (p->m_messageHandler);
        EXPECT_EQ (pendingSource (p->m_messageHandler, T::IpAddress), DataChangeSource::Editor);
        EXPECT_EQ (pendingSource (p->m_messageHandler, T::ConnectionState), DataChangeSource::Editor);
    }
}

TEST_F (EngineLink, TheFirstEngineDiscoveryFoundReplacesATypedAddressAndGetsTheMessages)
{
    testing_helpers::UdpSocket first { "127.0.0.2", CController::kPortOut };
    testing_helpers::UdpSocket second { "127.0.0.3", CController::kPortOut };
    ASSERT_TRUE (first.isBound() && second.isBound());

    auto& p = add();
    link().SetIpAddress (DataChangeSource::Editor, "127.0.0.9");
    drain (p.m_messageHandler);
    link().FoundRemotes ({ { "127.0.0.2" }, { "127.0.0.3" } });
    EXPECT_EQ (link().GetIpAddress(), "127.0.0.2");
    settle (p.m_messageHandler);
    EXPECT_EQ (pendingSource (p.m_messageHandler, T::IpAddress), DataChangeSource::Remote);

    // The messages after the quiet period go to the first engine alone.
    hostSets (p, I::Width, 0.3f);
    passQuietPeriod();
    tick();
    std::vector<std::string> atFirst;
    while (auto bytes = first.receive (std::chrono::milliseconds (atFirst.empty() ? 2000 : 0)))
        if (auto m = decodeOscMessage (bytes->data(), bytes->size()))
            atFirst.push_back (describe (*m));
    EXPECT_EQ (std::count (atFirst.begin(), atFirst.end(), "/qv/plugin/obj/render/width/1 ,f " + f (0.3f)), 1) << ::testing::PrintToString (atFirst);
    EXPECT_FALSE (second.receive (std::chrono::milliseconds (0)).has_value());
    EXPECT_TRUE (received().empty());
}

TEST_F (EngineLink, NothingIsSentDuringTheQuietPeriodThenTheLatestValueOnce)
{
    auto& p = add();
    hostSets (p, I::Width, 0.3f);
    tick (CController::kQuietTicks);
    hostSets (p, I::Width, 0.4f);
    EXPECT_TRUE (received().empty());

    tick();
    const auto out = received();
    EXPECT_EQ (std::count_if (out.begin(), out.end(), [] (const std::string& s) { return s.rfind ("/qv/plugin/obj/render/width", 0) == 0; }), 1) << ::testing::PrintToString (out);
    EXPECT_EQ (std::count (out.begin(), out.end(), "/qv/plugin/obj/render/width/1 ,f " + f (0.4f)), 1) << ::testing::PrintToString (out);
    tick();
    const auto later = received();
    EXPECT_TRUE (std::none_of (later.begin(), later.end(), [] (const std::string& s) { return s.rfind ("/qv/plugin/obj/render/width", 0) == 0; }));
}

TEST_F (EngineLink, EachChangeGoesOutAsItsMessage)
{
    // "{v}" stands for the value the parameter took, as it goes out in single precision.
    struct Case
    {
        I index;
        float value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { I::X, 0.25f, "/qv/plugin/obj/pos/xyz/12 ,fff {v} 0.5 0.5" },
        { I::LayerLevel, 3.25f, "/qv/plugin/layer/3/obj/level/12 ,f " + f (3.3f) },
        { I::LayerLevel, 3.24f, "/qv/plugin/layer/3/obj/level/12 ,f " + f (3.2f) },
        { I::LayerLevel, -3.25f, "/qv/plugin/layer/3/obj/level/12 ,f " + f (-3.3f) },
        { I::LayerLevel, -12.34f, "/qv/plugin/layer/3/obj/level/12 ,f " + f (-12.3f) },
        { I::LayerOn, 0.0f, "/qv/plugin/layer/3/obj/on/12 ,i 0" },
        { I::Width, 1.5f, "/qv/plugin/obj/render/width/12 ,f {v}" },
        { I::RenderMode, 2.0f, "/qv/plugin/obj/render/mode/12 ,i 2" },
        { I::ReverbLevel, -6.5f, "/qv/plugin/rev/obj/level/12 ,f {v}" },
        { I::ReverbOn, 0.0f, "/qv/plugin/rev/obj/on/12 ,i 0" },
        { I::CurvePos, 0.75f, "/qv/plugin/obj/curve/pos/12 ,f {v}" },
        { I::Space, 3.0f, "/qv/plugin/obj/space/12 ,i 3" },
        { I::PairOn, 1.0f, "/qv/plugin/obj/pair/on/12 ,i 1" },
        { I::Spread, 0.5f, "/qv/plugin/obj/pair/spread/12 ,f {v}" },
        { I::MasterOn, 1.0f, "/qv/plugin/master/on ,i 1" },
        { I::SnapshotRewrite, 1.0f, "/qv/plugin/snapshot/rewrite ,i 1" },
        { I::SnapshotNumber, 42.0f, "/qv/plugin/snapshot/num ,f {v}" },
        // A new layer number is a request for the object's state, not a layer message.
        { I::LayerNum, 4.0f, "/qv/plugin/obj/request/12 ,i 12" },
    };

    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (12.0f);
    hostSets (p, I::LayerNum, 3.0f);
    passQuietPeriod();
    tick();
    received();

    for (const auto& c : cases)
    {
        if (c.index == I::LayerLevel)
        {
            hostSets (p, I::LayerLevel, 0.0f);
            tick();
            received();
        }

        hostSets (p, c.index, c.value);
        tick();

        auto expected = c.expected;
        if (const auto at = expected.find ("{v}"); at != std::string::npos)
        {
            const auto* param = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[static_cast<int> (c.index)]);
            expected.replace (at, 3, f (param->convertFrom0to1 (param->getValue())));
        }
        EXPECT_EQ (received(), std::vector<std::string> { expected }) << "index " << static_cast<int> (c.index);
    }

    // Master level: the first three host notifications after creation are not changes.
    for (int i = 0; i < 4; ++i)
        hostSets (p, I::MasterLevel, -20.0f - (float) i);
    tick();
    EXPECT_EQ (received(), std::vector<std::string> { "/qv/plugin/master/level ,f " + f (p.m_paramMasterLevel->get()) });

    // Osc on and the coordinate mode stay in the plug-in.
    hostSets (p, I::Coordinate, 1.0f);
    tick();
    EXPECT_TRUE (received().empty());
}

TEST_F (EngineLink, SecondPositionGoesToTheNextObjectWhilePairIsOn)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (12.0f);
    passQuietPeriod();
    tick();
    received();

    hostSets (p, I::X2, 0.75f);
    tick();
    EXPECT_TRUE (received().empty()) << "pair off: discarded";

    hostSets (p, I::PairOn, 1.0f);
    tick();
    received();
    hostSets (p, I::Y2, 0.25f);
    tick();
    EXPECT_EQ (received(), std::vector<std::string> { "/qv/plugin/obj/pos/xyz/13 ,fff " + f (p.m_paramX2->get()) + " " + f (p.m_paramY2->get()) + " 0.5" });

    // While the second ball is grabbed, the first position is held back and discarded.
    p.m_grabbedBall = 2;
    hostSets (p, I::X, 0.1f);
    hostSets (p, I::X2, 0.2f);
    tick();
    EXPECT_EQ (received(), std::vector<std::string> { "/qv/plugin/obj/pos/xyz/13 ,fff " + f (p.m_paramX2->get()) + " " + f (p.m_paramY2->get()) + " 0.5" });
    p.m_grabbedBall = 1;
    tick();
    EXPECT_TRUE (received().empty());
}

TEST_F (EngineLink, WithOscOffNothingIsSentAndChangesAreDiscardedButTheNumberWaits)
{
    auto& p = add();
    passQuietPeriod();
    hostSets (p, I::OscOn, 0.0f);
    tick();
    received();

    CAudioParameterFloat& width = *p.m_paramWidth;
    GestureRecorder gestures (width);
    hostSets (p, I::Width, 0.3f);
    p.m_paramObjectNumber->SetParameterValue (5.0f); // host change of the object number
    settle (p.m_messageHandler);
    tick (9);
    EXPECT_TRUE (received().empty());
    EXPECT_TRUE (p.m_sentLastTick.empty());
    EXPECT_EQ (gestures.ends, 1) << "gestures still end";

    hostSets (p, I::OscOn, 1.0f);
    tick();
    const auto out = received();
    EXPECT_EQ (std::count (out.begin(), out.end(), "/qv/plugin/obj/request/5 ,i 5"), 1) << ::testing::PrintToString (out);
    EXPECT_TRUE (std::none_of (out.begin(), out.end(), [] (const std::string& s) { return s.find ("render/width") != std::string::npos; }));
}

TEST_F (EngineLink, TempoGoesOutFirstWhenOscIsOnThenOnlyWhenItChanges)
{
    auto& p = add();
    p.m_tempo = 98.5f;
    hostSets (p, I::X, 0.2f);
    passQuietPeriod();
    tick();
    const auto first = received();
    ASSERT_GE (first.size(), 2u);
    EXPECT_EQ (first[0], "/qv/plugin/obj/pos/xyz/1 ,fff " + f (p.m_paramX->get()) + " 0.5 0.5");
    EXPECT_EQ (first[1], "/qv/plugin/tempo ,f 98.5");

    tick (3);
    EXPECT_TRUE (received().empty());
    p.m_tempo = 100.0f;
    tick();
    EXPECT_EQ (received(), std::vector<std::string> { "/qv/plugin/tempo ,f 100" });
}

TEST_F (EngineLink, SilentEnginePingsEverySixteenActiveTicks)
{
    auto& p = add();
    p.m_tempo = 120.0f;
    passQuietPeriod();

    std::vector<int> pingTicks;
    for (int t = 1; t <= 48; ++t)
    {
        tick();
        for (const auto& m : received())
            if (m == "/qv/plugin/tempo ,f 120" && t > 1) // the first is the tempo itself
                pingTicks.push_back (t);
    }
    EXPECT_EQ (pingTicks, (std::vector<int> { 16, 32, 48 }));

    // A tick with a successful step message does not count, nor reset the count.
    tick (10);
    received();
    hostSets (p, I::Width, 0.3f);
    tick(); // sent: does not count
    tick (5);
    auto out = received();
    EXPECT_EQ (std::count (out.begin(), out.end(), "/qv/plugin/tempo ,f 120"), 0);
    tick();
    out = received();
    EXPECT_EQ (std::count (out.begin(), out.end(), "/qv/plugin/tempo ,f 120"), 1) << "the sixteenth counting tick";
}

TEST_F (EngineLink, WithRepliesArrivingThePingIsNeededThirtyOneTicksAfterTheLastSend)
{
    auto& p = add();
    p.m_tempo = 120.0f;
    passQuietPeriod();
    tick();
    received();

    int pingAt = -1;
    for (int t = 1; t <= 60 && pingAt < 0; ++t)
    {
        engineReplies (reply ("/qv/plugin/obj/space/99", { juce::OSCArgument (1) })); // keeps the link alive
        tick();
        for (const auto& m : received())
            if (m == "/qv/plugin/tempo ,f 120")
                pingAt = t;
    }
    // The tempo went out in the first active tick, so sends count from there, and the ping is
    // needed from the 31st tick after it. That first tick itself ended with the ping needed
    // (no reply yet) and counted once, so the ping comes one tick before a full sixteen.
    EXPECT_EQ (pingAt, 30 + 15);
}

TEST_F (EngineLink, LinkLossIsPostedOnceAtTheHundredthSilentTick)
{
    auto& p = add();
    passQuietPeriod();
    tick (150);
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value()) << "no loss before a first reply";

    engineReplies (reply ("/qv/plugin/obj/space/99", { juce::OSCArgument (1) }));
    settle (p.m_messageHandler);
    EXPECT_EQ (pendingSource (p.m_messageHandler, T::ConnectionState), DataChangeSource::Remote) << "the link came back";
    drain (p.m_messageHandler);

    tick (99);
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value());
    tick();
    settle (p.m_messageHandler);
    EXPECT_EQ (pendingSource (p.m_messageHandler, T::ConnectionState), DataChangeSource::Remote);
    drain (p.m_messageHandler);
    tick (200);
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value());
}

TEST_F (EngineLink, ReplyAfterNinetyNineSilentTicksIsNotAReturnButAfterAHundredItIs)
{
    for (const auto [silent, posted] : { std::pair { 99, false }, std::pair { 100, true } })
    {
        auto& p = add();
        passQuietPeriod();
        engineReplies (reply ("/qv/plugin/obj/space/99", { juce::OSCArgument (1) }));
        tick (silent);
        drain (p.m_messageHandler);
        engineReplies (reply ("/qv/plugin/obj/space/99", { juce::OSCArgument (1) }));
        settle (p.m_messageHandler);
        // After 100 the loss was also posted by the tick; drained above, so only the return is seen.
        EXPECT_EQ (pendingSource (p.m_messageHandler, T::ConnectionState).has_value(), posted) << silent;
        plugins.clear();
    }
}

TEST_F (EngineLink, StateRequestGoesOutInTheFortySeventhTurnAndAgainAfterALoad)
{
    auto& p = add();
    passQuietPeriod();

    int requestAt = -1;
    for (int t = 1; t <= 60; ++t)
    {
        tick();
        for (const auto& m : received())
            if (m == "/qv/plugin/obj/request/1 ,i 1")
                requestAt = requestAt < 0 ? t : -2;
    }
    EXPECT_EQ (requestAt, 47);

    juce::MemoryBlock state;
    p.getStateInformation (state);
    p.setStateInformation (state.getData(), (int) state.getSize());
    tick();
    EXPECT_EQ (received(), std::vector<std::string> { "/qv/plugin/obj/request/1 ,i 1" });
}

TEST_F (EngineLink, ReceiverThatCannotBindLeavesTheLinkIdleUntilAnAddressChangeRetries)
{
    testing_helpers::UdpSocket squatter { "0.0.0.0", CController::kPortOut + 1, true };
    ASSERT_TRUE (squatter.isBound());

    auto& p = add();
    EXPECT_FALSE (link().IsReceiverBound());
    hostSets (p, I::Width, 0.3f);
    passQuietPeriod();
    tick (20);
    EXPECT_TRUE (received().empty());
    EXPECT_TRUE (p.m_messageHandler.isParameterChanged (DataChangeSource::Remote, T::Width)) << "pending changes stay pending";
}

// A gesture the window opens ends nine ticks after its change whatever the link does: quiet after
// a (re)connection, or idle for good while another program holds the reply port, in which a host
// in touch mode would keep the control touched.
TEST_F (EngineLink, GesturesEndNineTicksAfterTheChangeWhileTheLinkIsQuietOrIdle)
{
    auto squatter = std::make_unique<testing_helpers::UdpSocket> ("0.0.0.0", CController::kPortOut + 1, true);
    ASSERT_TRUE (squatter->isBound());
    auto& p = add();
    ASSERT_FALSE (link().IsReceiverBound());
    GestureRecorder reverb (*p.m_paramReverbOn);

    // Whether the gesture was still open one tick before its end, and ended then.
    const auto endsOnTime = [&] (float on) {
        p.SetParameterValue (DataChangeSource::Editor, I::ReverbOn, on);
        const int ended = reverb.ends;
        tick (kGestureTicksIdle - 1);
        const bool openTillThen = reverb.ends == ended;
        tick();
        return openTillThen && reverb.ends == ended + 1;
    };

    EXPECT_TRUE (endsOnTime (0.0f)) << "quiet, the reply port held";
    passQuietPeriod();
    EXPECT_TRUE (endsOnTime (1.0f)) << "idle, the reply port held";
    EXPECT_TRUE (received().empty()) << "the link stays idle";
    EXPECT_TRUE (p.m_messageHandler.isParameterChanged (DataChangeSource::Remote, T::ReverbOn)) << "the change waits for the link";

    squatter.reset();
    link().SetIpAddress (DataChangeSource::Editor, "127.0.0.2");
    ASSERT_TRUE (link().IsReceiverBound());
    EXPECT_TRUE (endsOnTime (0.0f)) << "quiet after a reconnection";
    EXPECT_EQ (reverb.begins, 3);
}

TEST_F (EngineLink, BindRetriedByAnAddressChangeSucceedsOnceThePortIsFree)
{
    auto squatter = std::make_unique<testing_helpers::UdpSocket> ("0.0.0.0", CController::kPortOut + 1, true);
    add();
    EXPECT_FALSE (link().IsReceiverBound());
    squatter.reset();
    link().SetIpAddress (DataChangeSource::Editor, "127.0.0.2");
    EXPECT_TRUE (link().IsReceiverBound());
}

// Another local program that wants the reply port: it tries to bind it over and over, and keeps
// it once it has it. A process of its own, so that only the kernel stands between the two.
class PortSpinner
{
public:
    explicit PortSpinner (int port)
    {
        int fds[2] = { -1, -1 };
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;

        const auto local = UdpSocket::makeAddress ("0.0.0.0", port);
        pid = ::fork();
        if (pid == 0)
        {
            // Only system calls from here on: the parent has threads.
            timespec start {}, now {};
            ::clock_gettime (CLOCK_MONOTONIC, &start);
            do
            {
                const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
                if (::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) == 0)
                {
                    const char won = 1;
                    [[maybe_unused]] const auto written = ::write (fds[1], &won, 1);
                    ::pause();
                }
                ::close (fd);
                ::clock_gettime (CLOCK_MONOTONIC, &now);
            } while (now.tv_sec - start.tv_sec < 60);
            ::_exit (0);
        }
        ::close (fds[1]);
        readFd = fds[0];
    }

    ~PortSpinner()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
        if (readFd >= 0)
            ::close (readFd);
    }

    bool isSpinning() const { return pid > 0 && readFd >= 0; }

    bool hasWon() const
    {
        pollfd p { readFd, POLLIN, 0 };
        return ::poll (&p, 1, 0) > 0;
    }

private:
    pid_t pid = -1;
    int readFd = -1;
};

TEST_F (EngineLink, RetargetingKeepsTheReplyPortFromAProcessSpinningOnIt)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (2.0f);
    ASSERT_TRUE (link().IsReceiverBound());

    PortSpinner spinner (CController::kPortOut + 1);
    ASSERT_TRUE (spinner.isSpinning());
    for (int i = 0; i < 60; ++i)
    {
        link().SetIpAddress (DataChangeSource::Editor, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
        ASSERT_TRUE (link().IsReceiverBound()) << "lost the port at retarget " << i + 1;
    }
    EXPECT_FALSE (spinner.hasWon());

    // The kept socket hears the engine at its new address.
    testing_helpers::UdpSocket engineOut { "127.0.0.3", 0 };
    const auto space = reply ("/qv/plugin/obj/space/2", { juce::OSCArgument (3) });
    ASSERT_TRUE (engineOut.sendTo ("127.0.0.1", CController::kPortOut + 1, encodeWithOscSender (space)));
    EXPECT_TRUE (waitUntil ([&] { return p.m_paramSpace->getIndex() == 3; }));
}

// Datagrams from anyone but the targeted engine never reach the reading thread: the kernel drops
// them, so that a flood of them cannot fill the socket's buffer and push the engine's out.
TEST_F (EngineLink, DatagramsFromOtherSendersAreDroppedBeforeTheyAreRead)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (2.0f);
    testing_helpers::UdpSocket local { "127.0.0.1", 0 }, other { "127.0.0.2", 0 };
    const auto width = encodeWithOscSender (reply ("/qv/plugin/obj/render/width/2", { 1.5f }));

    const auto floodThenReply = [&] (const testing_helpers::UdpSocket& flooder, const testing_helpers::UdpSocket& engineOut, int space) {
        for (int i = 0; i < 200; ++i)
            flooder.sendTo ("127.0.0.1", CController::kPortOut + 1, width);
        engineOut.sendTo ("127.0.0.1", CController::kPortOut + 1, encodeWithOscSender (reply ("/qv/plugin/obj/space/2", { juce::OSCArgument (space) })));
        return waitUntil ([&] { return p.m_paramSpace->getIndex() == space; });
    };

    ASSERT_TRUE (floodThenReply (other, local, 3));
    EXPECT_EQ (link().GetForeignReplyCount(), 0u);

    // Retargeted, the other way round.
    link().SetIpAddress (DataChangeSource::Editor, "127.0.0.2");
    ASSERT_TRUE (floodThenReply (local, other, 1));
    EXPECT_EQ (link().GetForeignReplyCount(), 0u);
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.0f);
}

//==============================================================================
TEST_F (EngineLink, PositionReplySetsTheObjectWithoutEcho)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (3.0f);
    passQuietPeriod();
    tick();
    received();

    engineReplies (reply ("/qv/plugin/obj/pos/xyz/3", { 0.1f, 0.2f, 0.3f }));
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.1f);
    EXPECT_FLOAT_EQ (p.m_paramY->get(), 0.2f);
    EXPECT_FLOAT_EQ (p.m_paramZ->get(), 0.3f);

    settle (p.m_messageHandler);
    EXPECT_EQ (pendingSource (p.m_messageHandler, T::Position), DataChangeSource::Remote);
    tick();
    EXPECT_TRUE (received().empty());
}

TEST_F (EngineLink, RepliesOfAValueTheInstanceJustChangedAreIgnored)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (3.0f);
    passQuietPeriod();
    tick();

    // Sent in the last tick: ignored until the next tick, but it still ends the silence.
    hostSets (p, I::X, 0.6f);
    tick();
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/3", { 0.1f, 0.2f, 0.3f }));
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.6f);

    // Pending, not yet sent: ignored.
    tick();
    hostSets (p, I::X, 0.7f);
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/3", { 0.1f, 0.2f, 0.3f }));
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.7f);

    // Osc off: ignored, and the cached flag follows the parameter.
    tick (2);
    hostSets (p, I::OscOn, 0.0f);
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/3", { 0.1f, 0.2f, 0.3f }));
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.7f);
    EXPECT_FALSE (p.m_oscOn.load());
}

TEST_F (EngineLink, RepliesNamingNoObjectAreDroppedWithoutEndingTheSilence)
{
    auto& p = add();
    passQuietPeriod();
    for (const auto* address : { "/qv/plugin/obj/pos/xyz/0", "/qv/plugin/obj/pos/xyz/-1", "/qv/plugin/obj/pos/xyz/", "/qv/plugin/obj/pos/xyz12", "/QV/plugin/obj/space/1", "/qv/plugin/layer/03/obj/on/1" })
    {
        engineReplies (reply (address, { 0.1f, 0.2f, 0.3f }));
        engineReplies (reply (address, { juce::OSCArgument (0) }));
    }
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/1", {}));
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.5f);
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value());

    // A master reply is applied whatever its address ends in, and ends no silence either.
    engineReplies (reply ("/qv/plugin/master/on/whatever", { juce::OSCArgument (1) }));
    EXPECT_EQ (p.m_paramMasterOn->get(), 1);
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value());
}

TEST_F (EngineLink, EachReplyKindWritesItsParameterReadingOnlyItsOwnType)
{
    struct Case
    {
        const char* address;
        juce::OSCArgument argument;
        I index;
        T type;
        float expected;
    };
    const Case cases[] = {
        { "/qv/plugin/obj/render/width/3", 1.25f, I::Width, T::Width, 1.25f },
        { "/qv/plugin/obj/render/width/3", juce::OSCArgument (1), I::Width, T::Width, 0.0f },
        { "/qv/plugin/rev/obj/level/3", -20.0f, I::ReverbLevel, T::ReverbLevel, -20.0f },
        { "/qv/plugin/rev/obj/on/3", 1.0f, I::ReverbOn, T::ReverbOn, 0.0f },
        { "/qv/plugin/rev/obj/on/3", juce::OSCArgument (1), I::ReverbOn, T::ReverbOn, 1.0f },
        { "/qv/plugin/obj/curve/pos/3", 0.4f, I::CurvePos, T::CurvePosition, 0.4f },
        { "/qv/plugin/obj/space/3", juce::OSCArgument (4), I::Space, T::Space, 4.0f },
        { "/qv/plugin/obj/pair/on/3", juce::OSCArgument (1), I::PairOn, T::PairOn, 1.0f },
        { "/qv/plugin/obj/render/mode/3", juce::OSCArgument (2), I::RenderMode, T::RenderMode, 2.0f },
        { "/qv/plugin/obj/pair/spread/3", 0.2f, I::Spread, T::Spread, 0.2f },
        { "/qv/plugin/obj/space/3abc", juce::OSCArgument (2), I::Space, T::Space, 2.0f },
        // Too large for a float and back: brought into the range, never undefined.
        { "/qv/plugin/obj/render/mode/3", juce::OSCArgument (std::numeric_limits<int>::max()), I::RenderMode, T::RenderMode, 2.0f },
        { "/qv/plugin/obj/space/3", juce::OSCArgument (std::numeric_limits<int>::min()), I::Space, T::Space, 0.0f },
    };

    for (const auto& c : cases)
    {
        auto& p = add();
        p.m_paramObjectNumber->SetParameterValue (3.0f);
        if (c.index == I::ReverbOn)
            p.m_paramReverbOn->SetParameterValue (c.expected == 0.0f ? 1 : 0); // so that a write shows
        drain (p.m_messageHandler);                                            // nothing of the instance's own left pending for the link
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[static_cast<int> (c.index)]);
        const float before = param->convertFrom0to1 (param->getValue());
        engineReplies (reply (c.address, { c.argument }));
        EXPECT_NEAR (param->convertFrom0to1 (param->getValue()), c.expected, 1e-5f) << c.address;

        // Written as the engine's change: the window hears of it, the link does not send it back.
        settle (p.m_messageHandler);
        if (std::abs (before - c.expected) > 1e-5f)
            EXPECT_EQ (pendingSource (p.m_messageHandler, c.type), DataChangeSource::Remote) << c.address;
        EXPECT_FALSE (p.m_messageHandler.isParameterChanged (DataChangeSource::Remote, c.type)) << c.address << " would be echoed";
        plugins.clear();
    }
}

TEST_F (EngineLink, NonFiniteFloatsAreNeverWritten)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (3.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    engineReplies (reply ("/qv/plugin/obj/pos/xyz/3", { 0.1f, nan, 0.3f }));
    engineReplies (reply ("/qv/plugin/obj/render/width/3", { inf }));
    engineReplies (reply ("/qv/plugin/master/level", { -inf }));
    engineReplies (reply ("/qv/plugin/layer/1/obj/level/3", { nan }));

    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.5f);
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.0f);
    EXPECT_FLOAT_EQ (p.m_paramMasterLevel->get(), -84.0f);
    EXPECT_FLOAT_EQ (p.m_paramLayerLevel->get(), 0.0f);
}

// An engine that answers with values that are not numbers is still there: its replies end the
// silence like any other, so the link is not declared lost.
TEST_F (EngineLink, RepliesWithNonFiniteValuesStillEndTheSilence)
{
    auto& p = add();
    passQuietPeriod();
    drain (p.m_messageHandler);

    engineReplies (reply ("/qv/plugin/obj/render/width/1", { std::numeric_limits<float>::quiet_NaN() }));
    settle (p.m_messageHandler);
    EXPECT_EQ (pendingSource (p.m_messageHandler, T::ConnectionState), DataChangeSource::Remote) << "the first reply: the link is there";
    drain (p.m_messageHandler);

    // Five times a second, for longer than the 5 s after which a silent engine is lost.
    for (int t = 1; t <= 150; ++t)
    {
        if (t % 4 == 0)
            engineReplies (reply ("/qv/plugin/obj/pos/xyz/1", { 0.1f, std::numeric_limits<float>::infinity(), 0.3f }));
        tick();
    }
    settle (p.m_messageHandler);
    EXPECT_FALSE (pendingSource (p.m_messageHandler, T::ConnectionState).has_value()) << "posted as lost";
    EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.5f);
}

TEST_F (EngineLink, LayerRepliesReachOnlyInstancesOnThatLayer)
{
    auto& onTwo = add();
    auto& onOne = add();
    for (auto* p : { &onTwo, &onOne })
        p->m_paramObjectNumber->SetParameterValue (3.0f);
    onTwo.m_paramLayerNum->SetParameterValue (2.0f);

    engineReplies (reply ("/qv/plugin/layer/2/obj/level/3", { -6.0f }));
    engineReplies (reply ("/qv/plugin/layer/2/obj/on/3", { juce::OSCArgument (0) }));
    EXPECT_FLOAT_EQ (onTwo.m_paramLayerLevel->get(), -6.0f);
    EXPECT_EQ (onTwo.m_paramLayerOn->get(), 0);
    EXPECT_FLOAT_EQ (onOne.m_paramLayerLevel->get(), 0.0f);
    EXPECT_EQ (onOne.m_paramLayerOn->get(), 1);

    // Two instances with the same number each take an object reply.
    engineReplies (reply ("/qv/plugin/obj/curve/pos/3", { 0.9f }));
    EXPECT_FLOAT_EQ (onTwo.m_paramCurvePos->get(), 0.9f);
    EXPECT_FLOAT_EQ (onOne.m_paramCurvePos->get(), 0.9f);

    // Master replies reach everybody.
    engineReplies (reply ("/qv/plugin/master/level", { -12.0f }));
    EXPECT_FLOAT_EQ (onTwo.m_paramMasterLevel->get(), -12.0f);
    EXPECT_FLOAT_EQ (onOne.m_paramMasterLevel->get(), -12.0f);
}

TEST_F (EngineLink, PairTakesThePositionOfTheNextObjectWithoutTheUsualTests)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (4.0f);
    hostSets (p, I::OscOn, 0.0f);
    hostSets (p, I::X2, 0.8f); // pending for the link

    engineReplies (reply ("/qv/plugin/obj/pos/xyz/5", { 0.1f, 0.2f, 0.3f }));
    EXPECT_FLOAT_EQ (p.m_paramX2->get(), 0.8f) << "pair off: ignored";

    p.m_paramPairOn->SetParameterValue (1);
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/5", { 0.1f }));
    EXPECT_FLOAT_EQ (p.m_paramX2->get(), 0.1f);
    EXPECT_FLOAT_EQ (p.m_paramY2->get(), 0.0f);
    EXPECT_FLOAT_EQ (p.m_paramZ2->get(), 0.0f);
}

TEST_F (EngineLink, RepliesFromAnotherSenderThanTheEngineAreDropped)
{
    auto& p = add();
    const auto m = reply ("/qv/plugin/obj/render/width/1", { 1.5f });

    link().replyReceived (m, { juce::IPAddress ("127.0.0.2"), 5341 });
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.0f);
    EXPECT_EQ (link().GetForeignReplyCount(), 1u);

    link().replyReceived (m, { juce::IPAddress ("127.0.0.1"), 40000 });
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.5f);

    // Compared as addresses: the target parsed, not its text.
    link().SetIpAddress (DataChangeSource::Editor, "10.1.2.3");
    link().replyReceived (reply ("/qv/plugin/obj/render/width/1", { 0.5f }), { juce::IPAddress ("10.1.2.3"), 1 });
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 0.5f);
}

TEST_F (EngineLink, EngineRepliesOverTheSocketReachTheInstance)
{
    auto& p = add();
    p.m_paramObjectNumber->SetParameterValue (2.0f);
    testing_helpers::UdpSocket engineOut { "127.0.0.1", 0 };
    const uint8_t datagram[] = { '/', 'q', 'v', '/', 'p', 'l', 'u', 'g', 'i', 'n', '/', 'o', 'b', 'j', '/', 's', 'p', 'a', 'c', 'e', '/', '2', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 3 };
    ASSERT_TRUE (engineOut.sendTo ("127.0.0.1", CController::kPortOut + 1, { std::begin (datagram), std::end (datagram) }));
    EXPECT_TRUE (waitUntil ([&] { return p.m_paramSpace->getIndex() == 3; }));
}

TEST_F (EngineLink, OnlyAnInstanceTheHostHasActivatedTakesTheEnginesChanges)
{
    // Registered by its constructor, as while the host is still building its side of it. The
    // constructor's own number write opens no gesture: the host is not listening yet.
    plugins.push_back (std::make_unique<CPlugin>());
    auto& p = *plugins.back();
    GestureRecorder numberGestures (*p.m_paramObjectNumber);
    const auto engineSends = [&] (float width, float master) {
        engineReplies (reply ("/qv/plugin/obj/render/width/1", { width }));
        engineReplies (reply ("/qv/plugin/master/level", { master }));
    };
    const auto holds = [&] (float width, float master) {
        return std::abs (p.m_paramWidth->get() - width) < 0.001f && std::abs (p.m_paramMasterLevel->get() - master) < 0.01f;
    };

    passQuietPeriod();
    engineSends (1.5f, -10.0f);
    tick (CController::kStateRequestAfter + 1);
    EXPECT_TRUE (holds (1.0f, -84.0f)) << "nothing written before the host activates it";
    EXPECT_EQ (numberGestures.ends, 0);

    hostActivates (p);
    tick (kGestureTicksIdle);
    EXPECT_EQ (numberGestures.ends, 0) << "an end without its begin";
    engineSends (1.5f, -10.0f);
    EXPECT_TRUE (holds (1.5f, -10.0f));

    // Deactivated: nothing again. Activated anew, it asks the engine for the object's state,
    // so that nothing stays as it was while the engine's changes could not reach it.
    p.releaseResources();
    engineSends (0.2f, -20.0f);
    EXPECT_TRUE (holds (1.5f, -10.0f)) << "nothing written after the host deactivates it";
    received();
    hostActivates (p);
    tick();
    const auto out = received();
    EXPECT_NE (std::find (out.begin(), out.end(), "/qv/plugin/obj/request/1 ,i 1"), out.end());
}

//==============================================================================
namespace
{
// A host call that has not returned after 10 s hangs. No test can recover from that, so the
// process ends with the failure.
template <typename Call>
void expectReturns (const char* what, Call&& call)
{
    std::packaged_task<void()> task (std::forward<Call> (call));
    auto done = task.get_future();
    std::thread caller (std::move (task));
    if (done.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
    {
        ADD_FAILURE() << what << " hangs";
        std::cerr << what << " hangs" << std::endl;
        std::_Exit (1);
    }
    caller.join();
}

// A host that serialises its parameter model on a lock of its own: its performEdit, beginEdit
// and endEdit (a listener of the parameter here, since JUCE's wrapper calls them from one)
// take that lock, and the host holds it while it calls into the instance. The link's replies
// and ticks run on a thread of their own, as on JUCE's private message thread in a DAW on Linux.
class HostLock : public EngineLink
{
protected:
    void SetUp() override
    {
        // A wait that times out does so at once, and says so.
        CController::UseLockClock (&steppingClock);
        EngineLink::SetUp();
        reports = 0;
    }

    void TearDown() override
    {
        if (hostHolds)
            hostReleasesItsLock();
        sides.clear();
        uLocker::callback_ = nullptr;
        EngineLink::TearDown();
        CController::UseLockClock (nullptr);
    }

    CPlugin& add()
    {
        auto& p = EngineLink::add();
        p.m_hostGate.setClock (&steppingClock);
        uLocker::callback_ = &countReport; // the controller's creation sets its own
        return p;
    }

    // The host's side of one parameter: every edit or gesture call from the link's thread
    // says that it arrived, then waits for the host's lock. JUCE's wrapper passes the host
    // nothing from other threads.
    struct HostSide final : juce::AudioProcessorParameter::Listener
    {
        HostSide (juce::AudioProcessorParameter& p, std::mutex& l, const std::atomic<std::thread::id>& t)
            : parameter (p)
            , lock (l)
            , linkThread (t)
        {
            parameter.addListener (this);
        }
        ~HostSide() override { parameter.removeListener (this); }

        void parameterValueChanged (int, float) override { arrive(); }
        void parameterGestureChanged (int, bool) override { arrive(); }

        void arrive()
        {
            if (std::this_thread::get_id() != linkThread.load())
                return;
            ++arrived;
            const std::scoped_lock host (lock);
        }

        juce::AudioProcessorParameter& parameter;
        std::mutex& lock;
        const std::atomic<std::thread::id>& linkThread;
        std::atomic<int> arrived { 0 };
    };

    HostSide& hostListensTo (juce::AudioProcessorParameter& p)
    {
        sides.push_back (std::make_unique<HostSide> (p, hostMutex, linkThreadId));
        return *sides.back();
    }

    // The host takes its lock; the link's work then runs on the link's thread until it is
    // inside the host, waiting for that lock.
    void linkWaitsInsideTheHost (HostSide& side, std::function<void()> work)
    {
        hostMutex.lock();
        hostHolds = true;
        const int before = side.arrived.load();
        linkThread = std::thread ([this, work = std::move (work)] {
            linkThreadId = std::this_thread::get_id();
            work();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (side.arrived.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT (side.arrived.load(), before) << "the link's work never reached the host";
    }

    // A fresh set of instances, the host listening to none of them.
    void startOver()
    {
        sides.clear();
        plugins.clear();
    }

    void hostReleasesItsLock()
    {
        hostHolds = false;
        hostMutex.unlock();
        if (linkThread.joinable())
            linkThread.join();
    }

    void engineRepliesOnTheLinksThread (const juce::OSCMessage& m)
    {
        linkWaitsInsideTheHost (*sides.back(), [this, m] { link().oscMessageReceived (m); });
    }

    static juce::OSCMessage widthReply (CPlugin& p, float width)
    {
        return reply ("/qv/plugin/obj/render/width/" + juce::String (truncateToInt (p.m_paramObjectNumber->get())), { width });
    }

    static inline std::atomic<int> reports { 0 };

private:
    static std::time_t steppingClock()
    {
        static std::atomic<std::time_t> seconds { 0 };
        return ++seconds;
    }

    static void countReport (const std::string&) { ++reports; }

    std::mutex hostMutex;
    bool hostHolds = false;
    std::thread linkThread;
    std::atomic<std::thread::id> linkThreadId {};
    std::vector<std::unique_ptr<HostSide>> sides;
};
} // namespace

TEST_F (HostLock, DeactivationWaitsOnlyBoundedForAnEngineValueAlreadyInsideTheHost)
{
    auto& first = add();
    auto& second = add();
    hostListensTo (*first.m_paramWidth);
    engineRepliesOnTheLinksThread (widthReply (first, 1.5f));

    // The value under way is the first instance's: the second has nothing to wait for.
    expectReturns ("deactivating another instance", [&] { second.releaseResources(); });
    EXPECT_EQ (reports.load(), 0);

    expectReturns ("deactivating the instance", [&] { first.releaseResources(); });
    EXPECT_GE (reports.load(), 1) << "the wait that gave up is reported as a lock's";
    hostReleasesItsLock();

    engineReplies (widthReply (first, 0.25f));
    EXPECT_FLOAT_EQ (first.m_paramWidth->get(), 1.5f) << "nothing more reaches a deactivated instance";
    hostActivates (first);
    engineReplies (widthReply (first, 0.25f));
    EXPECT_FLOAT_EQ (first.m_paramWidth->get(), 0.25f);
}

TEST_F (HostLock, AnEngineValuePlannedBeforeAReloadNeverReachesTheReloadedInstance)
{
    auto& first = add();
    auto& second = add();
    second.ChangeObjectNumber (DataChangeSource::Processor, 1);
    hostListensTo (*first.m_paramWidth);
    engineRepliesOnTheLinksThread (widthReply (first, 1.5f)); // planned for both, inside the first's host

    // Another object loaded into the second while it waits: the value was not meant for it.
    expectReturns ("deactivating the second instance", [&] { second.releaseResources(); });
    second.ChangeObjectNumber (DataChangeSource::Processor, 9);
    hostActivates (second);
    hostReleasesItsLock();

    EXPECT_FLOAT_EQ (first.m_paramWidth->get(), 1.5f);
    EXPECT_FLOAT_EQ (second.m_paramWidth->get(), 1.0f) << "object 1's value reached the reloaded object 9";
}

// Two instances of one object, and the engine's value for it planned for both while it waits inside
// the first one's host: meanwhile the second, still active, becomes another target (a preset or an
// undo the host loads, its own automation, the window) or stays what it was.
TEST_F (HostLock, AnEngineValueReachesAnInstanceOnlyWhileItIsStillWhatTheValueWasPlannedFor)
{
    struct Case
    {
        const char* what;
        const char* address;
        std::vector<float> values;
        std::function<void (CPlugin& first, CPlugin& second)> arrange; // before the value comes
        std::function<juce::AudioProcessorParameter&(CPlugin& first)> blocksIn;
        std::function<void (CPlugin& second)> meanwhile;
        std::function<float (CPlugin& second)> taken;
        float before, after;
    };

    const auto object = [] (CPlugin& p, int number) { p.ChangeObjectNumber (DataChangeSource::Processor, number); };
    const auto width = [] (CPlugin& p) -> juce::AudioProcessorParameter& { return *p.m_paramWidth; };
    const Case cases[] = {
        { "another object loaded", "/qv/plugin/obj/render/width/1", { 1.5f }, [&] (CPlugin&, CPlugin& b) { object (b, 1); }, width, [&] (CPlugin& b) { object (b, 9); }, [] (CPlugin& b) { return b.m_paramWidth->get(); }, 1.0f, 1.0f },
        { "its number automated by the host", "/qv/plugin/obj/render/width/1", { 1.5f }, [&] (CPlugin&, CPlugin& b) { object (b, 1); }, width, [] (CPlugin& b) { b.m_paramObjectNumber->setValueNotifyingHost (b.m_paramObjectNumber->convertTo0to1 (9.0f)); }, [] (CPlugin& b) { return b.m_paramWidth->get(); }, 1.0f, 1.0f },
        { "another layer", "/qv/plugin/layer/1/obj/level/1", { -12.0f }, [&] (CPlugin& a, CPlugin& b) { object (b, 1); a.SetParameterValue (DataChangeSource::Processor, I::LayerNum, 1.0f); b.SetParameterValue (DataChangeSource::Processor, I::LayerNum, 1.0f); }, [] (CPlugin& a) -> juce::AudioProcessorParameter& { return *a.m_paramLayerLevel; }, [] (CPlugin& b) { b.SetParameterValue (DataChangeSource::Editor, I::LayerNum, 2.0f); }, [] (CPlugin& b) { return b.m_paramLayerLevel->get(); }, 0.0f, 0.0f },
        { "its pair switched off", "/qv/plugin/obj/pos/xyz/2", { 0.1f, 0.2f, 0.3f }, [&] (CPlugin& a, CPlugin& b) { object (a, 2); object (b, 1); b.SetParameterValue (DataChangeSource::Processor, I::PairOn, 1.0f); }, [] (CPlugin& a) -> juce::AudioProcessorParameter& { return *a.m_paramX; }, [] (CPlugin& b) { b.SetParameterValue (DataChangeSource::Editor, I::PairOn, 0.0f); }, [] (CPlugin& b) { return b.m_paramX2->get(); }, 0.5f, 0.5f },
        { "its own object loaded again", "/qv/plugin/obj/render/width/1", { 1.5f }, [&] (CPlugin&, CPlugin& b) { object (b, 1); }, width, [] (CPlugin& b) {
                                                                                                                                          juce::MemoryBlock own;
                                                                                                                                          b.getStateInformation (own);
                                                                                                                                          b.setStateInformation (own.getData(), static_cast<int> (own.getSize())); }, [] (CPlugin& b) { return b.m_paramWidth->get(); }, 1.0f, 1.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        startOver();
        auto& first = add();
        auto& second = add();
        c.arrange (first, second);
        ASSERT_FLOAT_EQ (c.taken (second), c.before);
        hostListensTo (c.blocksIn (first));

        juce::OSCMessage m { juce::OSCAddressPattern (c.address) };
        for (const auto v : c.values)
            m.addFloat32 (v);
        engineRepliesOnTheLinksThread (m);
        c.meanwhile (second);
        hostReleasesItsLock();

        EXPECT_FLOAT_EQ (c.taken (second), c.after);
    }
}

// A position waits inside the host with its x; the host deactivates the instance (its wait gives
// up), loads another object and activates it again, or loads it while it stays active: the old
// object's y and z must not follow.
TEST_F (HostLock, APositionWhoseXWaitedInsideTheHostWritesNoMoreOnceTheInstanceIsAnotherObject)
{
    for (const bool deactivated : { true, false })
    {
        SCOPED_TRACE (deactivated ? "deactivated, loaded and activated" : "loaded while active");
        startOver();
        auto& p = add();
        hostListensTo (*p.m_paramX);
        engineRepliesOnTheLinksThread (reply ("/qv/plugin/obj/pos/xyz/1", { 0.1f, 0.2f, 0.3f }));
        if (deactivated)
            expectReturns ("deactivating the instance", [&] { p.releaseResources(); });
        p.ChangeObjectNumber (DataChangeSource::Processor, 9);
        if (deactivated)
            hostActivates (p);
        hostReleasesItsLock();

        EXPECT_FLOAT_EQ (p.m_paramX->get(), 0.1f) << "x was in the host already";
        EXPECT_FLOAT_EQ (p.m_paramY->get(), 0.5f);
        EXPECT_FLOAT_EQ (p.m_paramZ->get(), 0.5f);
    }
}

TEST_F (HostLock, RegistrationAndRemovalReturnWhileAnEngineValueIsInsideTheHost)
{
    auto& first = add();
    auto& second = add();
    hostListensTo (*first.m_paramWidth);
    engineRepliesOnTheLinksThread (widthReply (first, 1.5f));

    expectReturns ("creating an instance", [&] { add(); });
    EXPECT_EQ (truncateToInt (plugins.back()->m_paramObjectNumber->get()), 3);
    expectReturns ("destroying an instance", [&] { second.releaseResources(); std::erase_if (plugins, [&] (auto& p) { return p.get() == &second; }); });
    EXPECT_EQ (reports.load(), 0);
}

TEST_F (HostLock, ASaveStoresTheAddressWhileTheLinkIsInsideTheHost)
{
    auto& p = add();
    hostListensTo (*p.m_paramWidth);
    engineRepliesOnTheLinksThread (widthReply (p, 1.5f));

    juce::MemoryBlock state;
    expectReturns ("saving", [&] { p.getStateInformation (state); });
    const auto* address = static_cast<const char*> (state.getData()) + 4;
    EXPECT_EQ (juce::String (address), OSC_DEFAULT_IP);
}

TEST_F (HostLock, ASaveFromInsideAGestureEndStoresTheAddress)
{
    // An undo snapshot the host takes at the end of a gesture, on the thread that ended it.
    struct SnapshotAtGestureEnd final : juce::AudioProcessorParameter::Listener
    {
        explicit SnapshotAtGestureEnd (CPlugin& p)
            : plugin (p)
        {
            plugin.m_paramWidth->addListener (this);
        }
        ~SnapshotAtGestureEnd() override { plugin.m_paramWidth->removeListener (this); }
        void parameterValueChanged (int, float) override {}
        void parameterGestureChanged (int, bool starting) override
        {
            if (! starting)
                plugin.getStateInformation (state);
        }
        CPlugin& plugin;
        juce::MemoryBlock state;
    };

    auto& p = add();
    passQuietPeriod();
    SnapshotAtGestureEnd host (p);
    engineReplies (widthReply (p, 1.5f));
    tick (kGestureTicksIdle);

    ASSERT_GT (host.state.getSize(), 4u) << "the gesture ended";
    EXPECT_EQ (juce::String (static_cast<const char*> (host.state.getData()) + 4), OSC_DEFAULT_IP);
    EXPECT_EQ (reports.load(), 0);
}

TEST_F (HostLock, ALoadAppliesEveryFieldWhileTheTickEndsAGestureInsideTheHost)
{
    auto& p = add();
    passQuietPeriod();
    engineReplies (widthReply (p, 1.5f)); // a gesture opens
    tick (kGestureTicksIdle - 1);
    linkWaitsInsideTheHost (hostListensTo (*p.m_paramWidth), [this] { link().timerCallback(); });

    juce::MemoryOutputStream chunk;
    chunk.writeInt (65536);
    chunk.writeString ("10.0.0.7");
    for (const int field : { 7, 1, 3, 1 })
        chunk.writeInt (field);
    expectReturns ("loading", [&] { p.setStateInformation (chunk.getData(), (int) chunk.getDataSize()); });
    EXPECT_EQ (reports.load(), 0) << "no wait gave up";
    EXPECT_EQ (link().GetIpAddress(), juce::String ("10.0.0.7")) << "the address is not dropped";
    hostReleasesItsLock();

    EXPECT_EQ (truncateToInt (p.m_paramObjectNumber->get()), 7);
    EXPECT_EQ (truncateToInt (p.m_paramLayerNum->get()), 3);
    EXPECT_EQ (p.m_paramCoordinate->getIndex(), 1);
}

TEST_F (HostLock, AHostThatDeactivatesFromInsideAnEngineValueIsNotKeptWaiting)
{
    // The host deactivates and activates the instance again from inside its performEdit.
    struct Reactivates final : juce::AudioProcessorParameter::Listener
    {
        explicit Reactivates (CPlugin& p)
            : plugin (p)
        {
            plugin.m_paramWidth->addListener (this);
        }
        ~Reactivates() override { plugin.m_paramWidth->removeListener (this); }
        void parameterValueChanged (int, float) override
        {
            plugin.releaseResources();
            plugin.prepareToPlay (48000.0, 512);
        }
        void parameterGestureChanged (int, bool) override {}
        CPlugin& plugin;
    };

    auto& p = add();
    const Reactivates host (p);
    expectReturns ("an engine value", [&] { engineReplies (widthReply (p, 1.5f)); });
    EXPECT_EQ (reports.load(), 0) << "nothing waited for its own thread";
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.5f);
}

namespace
{
// Ends the process when the scope is still running after 10 s: for work on the test's own
// thread, the message thread, which no other thread can free once it hangs.
class HangGuard
{
public:
    explicit HangGuard (const char* what)
        : guard ([this, what] {
            std::unique_lock lock (mutex);
            if (! done.wait_for (lock, std::chrono::seconds (10), [this] { return finished; }))
            {
                ADD_FAILURE() << what << " hangs";
                std::cerr << what << " hangs" << std::endl;
                std::_Exit (1);
            }
        })
    {
    }

    ~HangGuard()
    {
        {
            const std::scoped_lock lock (mutex);
            finished = true;
        }
        done.notify_all();
        guard.join();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread guard;
};

bool onMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// Waits, 10 s at most, until `condition` holds.
bool eventually (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    return condition();
}
} // namespace

// A host that deactivates on a thread of its own, holding the lock its performEdit takes, while
// the user drags a knob on the message thread, which the window runs.
TEST_F (HostLock, ADeactivationOnAnotherThreadLeavesTheGestureOfAKnobValueInsideTheHostDue)
{
    // The host's endEdit of "x" on the deactivating thread takes its time (an undo snapshot): it
    // returns once the knob's next value is inside the host's performEdit, waiting for the lock.
    struct Host final : juce::AudioProcessorParameter::Listener
    {
        explicit Host (CPlugin& p)
            : plugin (p)
        {
            plugin.m_paramX->addListener (this);
            plugin.m_paramWidth->addListener (this);
        }
        ~Host() override
        {
            plugin.m_paramX->removeListener (this);
            plugin.m_paramWidth->removeListener (this);
        }
        void parameterValueChanged (int index, float) override
        {
            if (index != static_cast<int> (I::Width) || ! onMessageThread())
                return;
            knobInside = true;
            const std::scoped_lock host (lock);
        }
        void parameterGestureChanged (int index, bool starting) override
        {
            if (index != static_cast<int> (I::X) || starting || onMessageThread())
                return;
            endingX = true;
            eventually ([this] { return knobInside.load(); });
        }
        CPlugin& plugin;
        std::mutex lock;
        std::atomic<bool> endingX { false }, knobInside { false };
    };

    auto& p = add();
    passQuietPeriod();
    engineReplies (reply ("/qv/plugin/obj/pos/xyz/1", { 0.25f, 0.5f, 0.5f }));
    BeginUserGesture (p.m_paramWidth);
    GestureRecorder x (*p.m_paramX), width (*p.m_paramWidth);
    Host host (p);

    std::thread deactivating ([&] {
        const std::scoped_lock held (host.lock);
        p.releaseResources();
    });
    ASSERT_TRUE (eventually ([&] { return host.endingX.load(); })) << "the deactivation never ended the engine's gesture of \"x\"";
    {
        const HangGuard guard ("the knob's value while another thread deactivates the instance");
        p.SetParameterValue (DataChangeSource::Editor, I::Width, 1.5f);
        deactivating.join();
    }

    EXPECT_EQ (x.ends, 1);
    EXPECT_EQ (width.ends, 0) << "its end would have waited for the value inside the host";
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.5f);
    EXPECT_EQ (reports.load(), 0) << "nothing gave up waiting";

    // The release ends the gesture left due, once.
    hostActivates (p);
    EndUserGesture (p.m_paramWidth);
    tick (2 * kGestureTicksIdle);
    EXPECT_EQ (width.ends, 1);
}

TEST_F (HostLock, ADeactivationFromInsideAKnobValueOnTheMessageThreadEndsItsGestureThere)
{
    // The host deactivates from inside its performEdit of the knob, on the message thread.
    struct DeactivatesInside final : juce::AudioProcessorParameter::Listener
    {
        explicit DeactivatesInside (CPlugin& p)
            : plugin (p)
        {
            plugin.m_paramWidth->addListener (this);
        }
        ~DeactivatesInside() override { plugin.m_paramWidth->removeListener (this); }
        void parameterValueChanged (int, float) override { plugin.releaseResources(); }
        void parameterGestureChanged (int, bool) override {}
        CPlugin& plugin;
    };

    auto& p = add();
    BeginUserGesture (p.m_paramWidth);
    GestureRecorder width (*p.m_paramWidth);
    const DeactivatesInside host (p);
    {
        const HangGuard guard ("a deactivation from inside the knob's value");
        p.SetParameterValue (DataChangeSource::Editor, I::Width, 1.5f);
    }
    EXPECT_EQ (width.ends, 1) << "its own call into the host holds nothing the end waits for";
    EXPECT_EQ (reports.load(), 0);
}

// A host that deactivates the instance from inside the beginEdit of a gesture: that begin has not
// returned, so the deactivation cannot end it there, yet the host must not keep it open while the
// instance is inactive. It ends as soon as its begin, and its value, are in.
TEST_F (HostLock, AGestureWhoseBeginADeactivationCameFromInsideEndsOnceItsValueIsIn)
{
    struct DeactivatesInBegin final : juce::AudioProcessorParameter::Listener
    {
        explicit DeactivatesInBegin (CPlugin& p)
            : plugin (p)
        {
            plugin.m_paramWidth->addListener (this);
        }
        ~DeactivatesInBegin() override { plugin.m_paramWidth->removeListener (this); }
        void parameterValueChanged (int, float) override { heard.push_back ("value"); }
        void parameterGestureChanged (int, bool starting) override
        {
            heard.push_back (starting ? "begin" : "end");
            if (starting && heard.size() == 1)
                plugin.releaseResources();
        }
        CPlugin& plugin;
        std::vector<std::string> heard;
    };

    struct Start
    {
        const char* what;
        std::function<void (CPlugin&)> start;
        std::vector<std::string> heard;
    };
    const Start starts[] = {
        { "an engine value", [this] (CPlugin& p) { engineReplies (widthReply (p, 1.5f)); }, { "begin", "value", "end" } },
        { "the user's drag", [] (CPlugin& p) { BeginUserGesture (p.m_paramWidth); }, { "begin", "end" } },
    };

    for (const auto& s : starts)
    {
        SCOPED_TRACE (s.what);
        startOver();
        auto& p = add();
        DeactivatesInBegin host (p);
        {
            const HangGuard guard ("a deactivation from inside a gesture's begin");
            s.start (p);
        }
        EXPECT_EQ (host.heard, s.heard) << "while the instance is deactivated";

        hostActivates (p);
        tick (2 * kGestureTicksIdle);
        EXPECT_EQ (host.heard, s.heard) << "and nothing more once it is active again";
        EXPECT_EQ (reports.load(), 0);
    }
}

// A host thread deactivates the instance the moment a value the window wrote is back from the
// host: the deactivation's wait ends with that call, so it must end the call's gesture too
// rather than leave it for the tick after the next activation. The moment a deactivation could
// see the call gone from the gate but still counted at its parameter lasts a few instructions:
// many rounds are needed to meet it.
TEST_F (EngineLink, ADeactivationAsAValueComesBackFromTheHostEndsItsGesture)
{
    constexpr int kRounds = 10000;
    struct Host final : juce::AudioProcessorParameter::Listener
    {
        explicit Host (juce::AudioProcessorParameter& p)
            : parameter (p)
        {
            parameter.addListener (this);
        }
        ~Host() override { parameter.removeListener (this); }
        void parameterValueChanged (int, float) override
        {
            if (onMessageThread())
                returned = true;
        }
        void parameterGestureChanged (int, bool starting) override { ++(starting ? begins : ends); }
        juce::AudioProcessorParameter& parameter;
        std::atomic<bool> returned { false };
        std::atomic<int> begins { 0 }, ends { 0 };
    };

    auto& p = add();
    Host host (*p.m_paramWidth);
    std::atomic<int> deactivations { 0 };
    std::atomic<bool> stop { false };
    std::thread hostThread ([&] {
        for (int r = 0; r < kRounds; ++r)
        {
            while (! host.returned.exchange (false))
                if (stop.load())
                    return;
            p.releaseResources();
            ++deactivations;
        }
    });

    int leftOpenIn = -1;
    for (int r = 0; r < kRounds && leftOpenIn < 0; ++r)
    {
        hostActivates (p);
        p.SetParameterValue (DataChangeSource::Editor, I::Width, r % 2 == 0 ? 1.5f : 0.5f);
        while (deactivations.load() <= r)
            std::this_thread::yield();
        if (host.ends.load() != host.begins.load())
            leftOpenIn = r;
    }
    stop = true;
    hostThread.join();
    EXPECT_EQ (leftOpenIn, -1) << "a gesture stayed open through a deactivation that waited for its call until it was done";
}

TEST_F (HostLock, AKnobValueThatMeetsADeactivationEndingItsGestureWaitsForTheEndBoundedAndSaysSo)
{
    // The host's endEdit of the knob on the deactivating thread returns once a wait has given up.
    struct SlowEnd final : juce::AudioProcessorParameter::Listener
    {
        explicit SlowEnd (juce::AudioProcessorParameter& p)
            : parameter (p)
        {
            parameter.addListener (this);
        }
        ~SlowEnd() override { parameter.removeListener (this); }
        void parameterValueChanged (int, float) override {}
        void parameterGestureChanged (int, bool starting) override
        {
            if (starting || onMessageThread())
                return;
            inside = true;
            eventually ([] { return reports.load() > 0; });
        }
        juce::AudioProcessorParameter& parameter;
        std::atomic<bool> inside { false };
    };

    auto& p = add();
    BeginUserGesture (p.m_paramWidth);
    GestureRecorder width (*p.m_paramWidth);
    SlowEnd host (*p.m_paramWidth);

    std::thread deactivating ([&] { p.releaseResources(); });
    ASSERT_TRUE (eventually ([&] { return host.inside.load(); }));
    {
        const HangGuard guard ("the knob's value while a deactivation ends its gesture");
        p.SetParameterValue (DataChangeSource::Editor, I::Width, 1.5f);
        deactivating.join();
    }

    EXPECT_GE (reports.load(), 1) << "the value waited for the end, as a timed lock, and gave up";
    EXPECT_EQ (width.ends, 1);
    EXPECT_FLOAT_EQ (p.m_paramWidth->get(), 1.5f);
}

TEST_F (HostLock, ANoteOnTakesNoLockUnlessItChangesTheSnapshotAndOpensNoGesture)
{
    auto& p = add();
    passQuietPeriod();
    // On an audio thread of its own: the test's thread is the message thread.
    const auto noteOn = [&] (int note) {
        std::thread audioThread ([&] {
            juce::AudioBuffer<float> audio (2, 64);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, note, 0.8f), 0);
            p.processBlock (audio, midi);
        });
        audioThread.join();
    };
    noteOn (60);
    ASSERT_FLOAT_EQ (p.m_paramSnapshotNumber->get(), 60.0f);

    {
        // Whoever holds the parameter's lock, a repeated note-on does not wait for it.
        const juce::ScopedLock held (p.m_paramSnapshotNumber->m_mutex);
        expectReturns ("a note-on that repeats the snapshot", [&] { noteOn (60); });
    }

    GestureRecorder gestures (*p.m_paramSnapshotNumber);
    noteOn (61);
    tick (2 * kGestureTicksIdle);
    EXPECT_FLOAT_EQ (p.m_paramSnapshotNumber->get(), 61.0f);
    EXPECT_EQ (gestures.begins + gestures.ends, 0) << "JUCE's wrapper drops a begin off the message thread; its end must not reach the host alone";
}

TEST_F (EngineLink, ADeactivationEndsTheGesturesTheHostHasOpen)
{
    auto& p = add();
    passQuietPeriod();
    GestureRecorder width (*p.m_paramWidth);
    engineReplies (reply ("/qv/plugin/obj/render/width/1", { 1.5f }));
    tick (3);
    ASSERT_EQ (width.begins, 1);

    p.releaseResources();
    EXPECT_EQ (width.ends, 1) << "ended before the host tears its side down";
    tick (2 * kGestureTicksIdle);
    hostActivates (p);
    tick (2 * kGestureTicksIdle);
    EXPECT_EQ (width.ends, 1) << "and only once";

    engineReplies (reply ("/qv/plugin/obj/render/width/1", { 0.5f }));
    tick (kGestureTicksIdle);
    EXPECT_EQ (width.begins, 2);
    EXPECT_EQ (width.ends, 2);
}

//==============================================================================
TEST (EngineLinkOnItsTimer, HostChangeReachesTheEngineWithoutHelp)
{
    testing_helpers::UdpSocket engine { "127.0.0.1", CController::kPortOut };
    CPlugin plugin;
    plugin.SetParameterValue (DataChangeSource::Processor, AutomationParameterIndex::Width, 1.7f);
    const auto expected = "/qv/plugin/obj/render/width/1 ,f " + f (plugin.m_paramWidth->get());

    bool seen = false;
    EXPECT_TRUE (waitUntil ([&] {
        while (auto bytes = engine.receive (std::chrono::milliseconds (0)))
            if (auto m = decodeOscMessage (bytes->data(), bytes->size()))
                seen = seen || describe (*m) == expected;
        return seen;
    }));
}

TEST (ControllerLife, InstancesComingAndGoingOnTwoThreadsNeverMeetADyingController)
{
    std::atomic<int> running { 2 };
    const auto churn = [&] {
        for (int i = 0; i < 20; ++i)
        {
            auto plugin = std::make_unique<CPlugin>();
            EXPECT_NE (CController::GetInstanceWithoutCreating(), nullptr);
            plugin.reset();
        }
        --running;
    };

    std::thread a (churn), b (churn);
    // The message thread keeps running meanwhile: destroying the controller off it waits for
    // it to be between two messages.
    EXPECT_TRUE (waitUntil ([&] { return running.load() == 0; }, std::chrono::seconds (120)));
    a.join();
    b.join();
    EXPECT_EQ (CController::GetInstanceWithoutCreating(), nullptr);
}

// Up to 128 instances at once, made and destroyed in random order by two threads while the
// link ticks on the message thread; every round ends with none left, and so with no
// controller. Run under the sanitizers, this is also the leak and race check of the lifetime.
TEST (ControllerLife, ChurnOfAHundredAndTwentyEightInstancesFromTwoThreadsEndsWithNoController)
{
    constexpr int kSlotsPerThread = 64;
    const int rounds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("QUORVANE_CHURN_ROUNDS", "12").getIntValue());

    for (int round = 0; round < rounds; ++round)
    {
        std::atomic<int> running { 2 };
        std::atomic<int> alive { 0 };
        std::atomic<int> mostAlive { 0 };
        std::atomic<int> outOfRange { 0 };

        const auto churn = [&] (uint32_t seed) {
            juce::Random random (seed);
            std::vector<std::unique_ptr<CPlugin>> slots (kSlotsPerThread);

            const auto toggle = [&] (size_t slot) {
                if (slots[slot] == nullptr)
                {
                    slots[slot] = std::make_unique<CPlugin>();
                    const auto number = truncateToInt (slots[slot]->m_paramObjectNumber->get());
                    if (number < 1 || number > 128)
                        ++outOfRange;
                    const int now = ++alive;
                    for (int most = mostAlive.load(); now > most && ! mostAlive.compare_exchange_weak (most, now);)
                    {
                    }
                }
                else
                {
                    slots[slot].reset();
                    --alive;
                }
            };

            // Mostly creations at first, so that all 128 are alive at some point.
            for (size_t slot = 0; slot < slots.size(); ++slot)
                toggle (slot);
            for (int op = 0; op < 3 * kSlotsPerThread; ++op)
                toggle (static_cast<size_t> (random.nextInt (kSlotsPerThread)));

            std::vector<size_t> order (slots.size());
            std::iota (order.begin(), order.end(), size_t { 0 });
            std::shuffle (order.begin(), order.end(), std::mt19937 (seed));
            for (const auto slot : order)
                if (slots[slot] != nullptr)
                    toggle (slot);
            --running;
        };

        std::thread a (churn, 1000u + static_cast<uint32_t> (round)), b (churn, 2000u + static_cast<uint32_t> (round));
        // Destroying the last instance off the message thread waits for the message thread.
        const bool finished = waitUntil ([&] { return running.load() == 0; }, std::chrono::seconds (240));
        a.join();
        b.join();

        ASSERT_TRUE (finished) << "round " << round;
        EXPECT_EQ (alive.load(), 0);
        EXPECT_EQ (outOfRange.load(), 0) << "round " << round;
        EXPECT_GE (mostAlive.load(), kSlotsPerThread) << "round " << round;
        EXPECT_EQ (CController::GetInstanceWithoutCreating(), nullptr) << "round " << round;
    }
}
