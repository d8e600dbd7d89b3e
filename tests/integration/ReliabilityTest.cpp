// The engine link under faults, hostile traffic and long automation, in the test process's
// own network namespace: instances in this process, the engine stand-in's core on 127.0.0.1
// port 5341 (or its program, where another process is needed).

#include "Controller.h"
#include "EngineServer.h"
#include "NetworkTestHelpers.h"
#include "PluginProcessor.h"
#include "TestHelpers.h"
#include "UdpCounters.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace quorv;
using namespace quorv::test;
using testing_helpers::ChildProcess;
using testing_helpers::UdpSocket;

namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// The stand-in's core on 127.0.0.1:5341, served by a thread of its own. Control lines and
// reads of its model take the same lock as the serving thread.
class EngineOnLoopback final
{
public:
    explicit EngineOnLoopback (standin::Mode mode = standin::Mode::Model)
    {
        socketFd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto local = UdpSocket::makeAddress ("127.0.0.1", CController::kPortOut);
        bound = socketFd >= 0 && ::bind (socketFd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) == 0;

        standin::EngineOptions options;
        options.mode = mode;
        transport = std::make_unique<standin::UdpTransport> (socketFd);
        engine = std::make_unique<standin::Engine> (options, *transport, recorder);
        thread = std::thread ([this] { serve(); });
    }

    ~EngineOnLoopback()
    {
        stop = true;
        thread.join();
        engine.reset();
        transport.reset();
        if (socketFd >= 0)
            ::close (socketFd);
    }

    bool isBound() const noexcept { return bound; }

    void command (const std::string& line)
    {
        const std::scoped_lock lock (mutex);
        engine->command (line, standin::Clock::now());
    }

    template <typename Function>
    auto withModel (Function&& function)
    {
        const std::scoped_lock lock (mutex);
        return function (engine->model());
    }

    uint64_t datagramsIn() const noexcept { return received.load(); }

private:
    void serve()
    {
        standin::Bytes buffer (65536);
        while (! stop)
        {
            pollfd p { socketFd, POLLIN, 0 };
            ::poll (&p, 1, 2);

            const std::scoped_lock lock (mutex);
            for (int i = 0; i < 256; ++i)
            {
                sockaddr_in from {};
                socklen_t length = sizeof (from);
                const auto n = ::recvfrom (socketFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*> (&from), &length);
                if (n < 0)
                    break;

                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof (text));
                ++received;
                engine->receive (standin::Bytes (buffer.begin(), buffer.begin() + n), { text, ntohs (from.sin_port) }, standin::Clock::now());
            }
            engine->advance (standin::Clock::now());
        }
    }

    int socketFd = -1;
    bool bound = false;
    std::mutex mutex;
    standin::Recorder recorder { standin::Clock::now(), false };
    std::unique_ptr<standin::UdpTransport> transport;
    std::unique_ptr<standin::Engine> engine;
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> received { 0 };
    std::thread thread;
};

// Instances in this process, their controller ticking by hand or on its own timer.
class LinkUnderTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        plugins.clear();
        CController::UseManualTicks (false);
    }

    void create (int count, bool manualTicks)
    {
        CController::UseManualTicks (manualTicks);
        for (int i = 0; i < count; ++i)
        {
            plugins.push_back (std::make_unique<CPlugin>());
            hostActivates (*plugins.back());
        }
    }

    CController& link() { return *CController::GetInstanceWithoutCreating(); }

    // n ticks, each after the instances' posts are sorted and the replies that came are handled.
    void tick (int n = 1)
    {
        for (int i = 0; i < n; ++i)
        {
            for (auto& p : plugins)
                settle (p->m_messageHandler);
            link().timerCallback();
        }
    }

    // Waits until every instance has asked the engine for its object's state, then `answers`
    // more for the engine's answers; false when the requests did not go out within 10 s.
    bool waitForObjectStates (std::chrono::milliseconds answers)
    {
        const bool requested = waitUntil ([&] {
            for (auto& p : plugins)
                if (! p->m_stateRequested.load())
                    return false;
            return true;
        });
        waitUntil ([] { return false; }, answers);
        return requested;
    }

    static bool pendingForWindow (CPlugin& p, T type) { return p.m_messageHandler.isParameterChanged (DataChangeSource::Editor, type); }

    std::vector<std::unique_ptr<CPlugin>> plugins;
};

// Every host parameter's normalised value.
std::vector<float> valuesOf (CPlugin& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        values.push_back (parameter->getValue());
    return values;
}

// Datagrams the kernel dropped in this network namespace because a socket's receive buffer
// was full.
uint64_t udpReceiveBufferErrors()
{
    return qtools::udpCounters()["RcvbufErrors"];
}

// Datagrams the kernel dropped in this network namespace because a socket's filter refused
// them: the receive errors that were not for a full buffer.
uint64_t udpFilterRefusals()
{
    auto counters = qtools::udpCounters();
    return counters["InErrors"] - counters["RcvbufErrors"];
}

std::string decimal (float value)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.4f", static_cast<double> (value));
    return text;
}

std::string oscBytes (const std::string& address, std::vector<standin::OscArg> args)
{
    const auto bytes = standin::encodeOsc ({ address, std::move (args) });
    return std::string (bytes.begin(), bytes.end());
}
} // namespace

//==============================================================================
TEST_F (LinkUnderTest, PortHeldByAnotherProcessLeavesTheLinkIdleStealsNothingAndThePluginWorks)
{
    // Another process holds 5342 (the stand-in's program bound there, without port reuse).
    ChildProcess holder ({ QUORVANE_ENGINE_PROGRAM, "--port", "5342", "--mode", "silent", "--no-hex" });
    ASSERT_TRUE (holder.waitForText ("# listening on").has_value());

    UdpSocket engine { "127.0.0.1", CController::kPortOut };
    create (2, true);
    EXPECT_FALSE (link().IsReceiverBound());

    // Changes well past the quiet period: the link stays idle, nothing goes out.
    tick (CController::kQuietTicks);
    for (int i = 0; i < 60; ++i)
    {
        plugins[0]->SetParameterValue (DataChangeSource::Processor, I::Width, 0.5f + 0.01f * static_cast<float> (i));
        tick();
    }
    EXPECT_FALSE (engine.receive (std::chrono::milliseconds (50)).has_value());

    // Nothing is stolen: what is sent to 5342 still reaches the process that holds it.
    UdpSocket sender { "127.0.0.1" };
    const auto datagram = oscBytes ("/qv/plugin/obj/render/width/1", { standin::OscArg::float32 (0.25f) });
    ASSERT_TRUE (sender.sendTo ("127.0.0.1", 5342, standin::Bytes (datagram.begin(), datagram.end())));
    EXPECT_TRUE (holder.waitForText ("/qv/plugin/obj/render/width/1").has_value());
    EXPECT_NE (plugins[0]->m_paramWidth->get(), 0.25f);

    // The plug-in works on: audio passes, changes reach the window's set, state round-trips.
    auto& p = *plugins[0];
    p.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> audio (2, 64);
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 2; ++c)
            audio.setSample (c, i, std::sin (0.1f * static_cast<float> (i + c)));
    const juce::AudioBuffer<float> original (audio);
    juce::MidiBuffer midi;
    p.processBlock (audio, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (audio.getSample (c, i), original.getSample (c, i));

    drain (p.m_messageHandler);
    p.SetParameterValue (DataChangeSource::Processor, I::ReverbLevel, -12.0f);
    settle (p.m_messageHandler);
    EXPECT_TRUE (pendingForWindow (p, T::ReverbLevel));

    plugins[1]->SetParameterValue (DataChangeSource::Processor, I::LayerNum, 7.0f);
    juce::MemoryBlock saved, restored;
    plugins[1]->getStateInformation (saved);
    p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    p.getStateInformation (restored);
    EXPECT_EQ (saved, restored);
    EXPECT_EQ (truncateToInt (p.m_paramLayerNum->get()), 7);
}

TEST_F (LinkUnderTest, SilentEngineIsPostedAfterFiveSecondsAndItsReturnWithItsRepliesApplied)
{
    EngineOnLoopback engine;
    ASSERT_TRUE (engine.isBound());
    create (1, true);
    auto& p = *plugins[0];
    ASSERT_TRUE (link().IsReceiverBound());

    // Past the quiet period (whose ticks count no silence), an engine change ends the silence
    // the (re)connection began with.
    tick (CController::kQuietTicks);
    drain (p.m_messageHandler);
    engine.command ("set 1 width 0.7");
    ASSERT_TRUE (waitUntil ([&] { return std::abs (p.m_paramWidth->get() - 0.7f) < 0.001f; }));
    settle (p.m_messageHandler);
    EXPECT_TRUE (pendingForWindow (p, T::ConnectionState));

    // Silent (it also leaves the object request unanswered): the loss is posted after 5 s of
    // 50 ms ticks.
    engine.command ("silent");
    drain (p.m_messageHandler);
    int ticks = 0;
    while (ticks < 120 && ! pendingForWindow (p, T::ConnectionState))
    {
        tick();
        settle (p.m_messageHandler);
        ++ticks;
    }
    EXPECT_TRUE (pendingForWindow (p, T::ConnectionState));
    EXPECT_EQ (ticks * CController::kRate, CController::kSilenceMs);

    // A host change meanwhile still goes out; the silent engine records it.
    p.SetParameterValue (DataChangeSource::Processor, I::Spread, 1.5f);
    const auto before = engine.datagramsIn();
    tick (2);
    EXPECT_TRUE (waitUntil ([&] { return engine.datagramsIn() > before; }));

    // Back: its next change is applied and the return is posted.
    engine.command ("resume");
    drain (p.m_messageHandler);
    engine.command ("set 1 curve 0.25");
    EXPECT_TRUE (waitUntil ([&] { return std::abs (p.m_paramCurvePos->get() - 0.25f) < 0.001f; }));
    settle (p.m_messageHandler);
    EXPECT_TRUE (pendingForWindow (p, T::ConnectionState));

    // And the link carries on both ways.
    p.SetParameterValue (DataChangeSource::Processor, I::ReverbLevel, -20.0f);
    tick (2);
    EXPECT_TRUE (waitUntil ([&] {
        return engine.withModel ([] (standin::EngineModel& m) {
            const auto v = m.value (standin::Field::ReverbLevel, 1);
            return ! v.empty() && std::abs (v[0].f32 + 20.0f) < 0.01f;
        });
    }));
}

TEST_F (LinkUnderTest, FloodOfForeignDatagramsMovesNoParameterAndTheLinkStaysResponsive)
{
    EngineOnLoopback engine;
    ASSERT_TRUE (engine.isBound());
    create (16, false);

    // The link is up and every instance has had its object's state.
    ASSERT_TRUE (waitForObjectStates (std::chrono::milliseconds (300)));

    std::vector<std::vector<float>> before;
    for (auto& p : plugins)
        before.push_back (valuesOf (*p));
    const auto refusedBefore = udpFilterRefusals();

    // From 127.0.0.2: random bytes, well-formed replies for every object and kind, and such
    // replies with bytes flipped, at the reply port and at the mDNS port (unicast and group).
    std::atomic<bool> flooding { true }, floodEnded { false };
    std::atomic<int> sent { 0 };
    std::thread flood ([&] {
        UdpSocket foreign { "127.0.0.2" };
        std::mt19937 random (20261214);
        const char* kinds[] = { "/qv/plugin/obj/pos/xyz/", "/qv/plugin/obj/render/width/", "/qv/plugin/rev/obj/level/", "/qv/plugin/rev/obj/on/", "/qv/plugin/obj/curve/pos/", "/qv/plugin/obj/space/", "/qv/plugin/obj/pair/on/", "/qv/plugin/obj/render/mode/", "/qv/plugin/obj/pair/spread/", "/qv/plugin/layer/1/obj/on/", "/qv/plugin/layer/1/obj/level/", "/qv/plugin/master/level", "/qv/plugin/master/on" };
        const std::pair<const char*, int> targets[] = { { "127.0.0.1", 5342 }, { "127.0.0.1", 5353 }, { "224.0.0.251", 5353 } };

        for (int i = 0; i < 1000000 && flooding.load(); ++i)
        {
            std::string bytes;
            switch (random() % 3)
            {
                case 0:
                    bytes.resize (random() % 600);
                    for (auto& b : bytes)
                        b = static_cast<char> (random());
                    break;
                default:
                {
                    const auto object = std::to_string (1 + random() % 17);
                    std::vector<standin::OscArg> args;
                    for (int a = 0; a < 3; ++a)
                        args.push_back (random() % 2 == 0 ? standin::OscArg::int32 (static_cast<int32_t> (random())) : standin::OscArg::float32 (static_cast<float> (random() % 1000) / 7.0f));
                    bytes = oscBytes (std::string (kinds[random() % std::size (kinds)]) + object, args);
                    if (random() % 2 == 0)
                        for (int flips = 0; flips < 3; ++flips)
                            bytes[random() % bytes.size()] = static_cast<char> (random());
                    break;
                }
            }
            const auto& target = targets[random() % std::size (targets)];
            if (foreign.sendTo (target.first, target.second, standin::Bytes (bytes.begin(), bytes.end())))
                ++sent;
        }
        floodEnded = true;
    });

    // Meanwhile a host change reaches the engine and an engine change reaches its instance.
    waitUntil ([&] { return sent.load() > 5000; });
    plugins[4]->SetParameterValue (DataChangeSource::Processor, I::Width, 1.234f);
    EXPECT_TRUE (waitUntil ([&] {
        return engine.withModel ([] (standin::EngineModel& m) {
            const auto v = m.value (standin::Field::Width, 5);
            return ! v.empty() && std::abs (v[0].f32 - 1.234f) < 0.001f;
        });
    }));

    // UDP promises nothing under a flood: when the kernel's buffer overflows, a reply can be
    // lost before anything of ours reads it. The engine says it again until it is heard.
    const auto bufferErrorsBefore = udpReceiveBufferErrors();
    int attempts = 0;
    bool applied = false;
    while (! applied && attempts < 10)
    {
        engine.command ("set 7 spread 0.456");
        ++attempts;
        applied = waitUntil ([&] { return std::abs (plugins[6]->m_paramSpread->get() - 0.456f) < 0.001f; }, std::chrono::milliseconds (500));
    }
    EXPECT_TRUE (applied) << attempts << " attempts; the kernel dropped " << udpReceiveBufferErrors() - bufferErrorsBefore << " datagrams for full buffers";
    const bool respondedDuringFlood = ! floodEnded.load();
    waitUntil ([&] { return sent.load() > 30000 || floodEnded.load(); }, std::chrono::seconds (30));

    flooding = false;
    flood.join();
    waitUntil ([] { return false; }, std::chrono::milliseconds (500));

    EXPECT_TRUE (respondedDuringFlood) << "the flood ended before the link had answered";
    // Dropped by the kernel before anything of ours read them.
    EXPECT_GT (udpFilterRefusals() - refusedBefore, 500u);
    EXPECT_EQ (link().GetIpAddress(), juce::String (OSC_DEFAULT_IP));

    for (size_t n = 0; n < plugins.size(); ++n)
    {
        auto now = valuesOf (*plugins[n]);
        auto expected = before[n];
        if (n == 4)
            expected[static_cast<size_t> (I::Width)] = now[static_cast<size_t> (I::Width)];
        if (n == 6)
            expected[static_cast<size_t> (I::Spread)] = now[static_cast<size_t> (I::Spread)];
        EXPECT_EQ (now, expected) << "instance " << n + 1;
    }
}

// The engine says each change once, as an engine does: under a flood from four other senders
// none may be lost, since nothing would say it again. (The test above lets the engine repeat
// itself, which hides a reply the kernel dropped for a buffer full of foreign datagrams.)
TEST_F (LinkUnderTest, FloodFromOtherSendersLosesNoEngineChangeSentOnce)
{
    EngineOnLoopback engine;
    ASSERT_TRUE (engine.isBound());
    create (8, false);
    ASSERT_TRUE (waitForObjectStates (std::chrono::milliseconds (300)));

    // Replies for the hosted objects, as fast as four threads can send them, from four other
    // local addresses.
    std::atomic<bool> flooding { true };
    std::atomic<uint64_t> sent { 0 };
    std::vector<std::thread> flooders;
    for (int n = 0; n < 4; ++n)
        flooders.emplace_back ([&, n] {
            UdpSocket foreign { "127.0.0." + std::to_string (2 + n) };
            std::vector<standin::Bytes> pool;
            for (int object = 1; object <= 8; ++object)
            {
                const auto bytes = oscBytes ("/qv/plugin/obj/pair/spread/" + std::to_string (object), { standin::OscArg::float32 (1.999f) });
                pool.emplace_back (bytes.begin(), bytes.end());
            }
            for (size_t i = 0; flooding.load (std::memory_order_relaxed); ++i)
                if (foreign.sendTo ("127.0.0.1", 5342, pool[i % pool.size()]))
                    sent.fetch_add (1, std::memory_order_relaxed);
        });
    waitUntil ([&] { return sent.load() > 20000; });

    constexpr int kChanges = 24;
    const auto bufferErrorsBefore = udpReceiveBufferErrors();
    const auto sentBefore = sent.load();
    int lost = 0;
    for (int k = 0; k < kChanges; ++k)
    {
        const int object = 1 + k % 8;
        const float value = 0.05f * static_cast<float> (1 + k % 20);
        engine.command ("set " + std::to_string (object) + " spread " + decimal (value));
        if (! waitUntil ([&] { return std::abs (plugins[static_cast<size_t> (object - 1)]->m_paramSpread->get() - value) < 0.0005f; }, std::chrono::seconds (1)))
            ++lost;
    }
    const auto flood = sent.load() - sentBefore;
    flooding = false;
    for (auto& t : flooders)
        t.join();

    EXPECT_EQ (lost, 0) << "of " << kChanges << " changes, during a flood of " << flood << " datagrams; the kernel dropped "
                        << udpReceiveBufferErrors() - bufferErrorsBefore << " datagrams for full buffers";
    EXPECT_GT (flood, 10000u) << "no flood to speak of";
}

//==============================================================================
namespace
{
// One object value that both sides write: its host parameter, the change type the link
// records for it, and the stand-in's name and field for it.
struct ObjectValue
{
    const char* name;
    I index;
    T type;
    standin::Field field;
    float low, high, step;
};

const ObjectValue kObjectValues[] = {
    { "x", I::X, T::Position, standin::Field::Position, 0.0f, 1.0f, 0.001f },
    { "y", I::Y, T::Position, standin::Field::Position, 0.0f, 1.0f, 0.001f },
    { "z", I::Z, T::Position, standin::Field::Position, 0.0f, 1.0f, 0.001f },
    { "width", I::Width, T::Width, standin::Field::Width, 0.0f, 2.0f, 0.001f },
    { "reverb-level", I::ReverbLevel, T::ReverbLevel, standin::Field::ReverbLevel, -84.0f, 12.0f, 0.01f },
    { "reverb-on", I::ReverbOn, T::ReverbOn, standin::Field::ReverbOn, 0.0f, 1.0f, 1.0f },
    { "curve", I::CurvePos, T::CurvePosition, standin::Field::CurvePosition, 0.0f, 1.0f, 0.001f },
    { "space", I::Space, T::Space, standin::Field::Space, 0.0f, 4.0f, 1.0f },
    { "pair-on", I::PairOn, T::PairOn, standin::Field::PairOn, 0.0f, 1.0f, 1.0f },
    { "render-mode", I::RenderMode, T::RenderMode, standin::Field::RenderMode, 0.0f, 2.0f, 1.0f },
    { "spread", I::Spread, T::Spread, standin::Field::Spread, 0.0f, 2.0f, 0.001f },
    // The layer level travels to a tenth.
    { "layer-level", I::LayerLevel, T::LayerLevel, standin::Field::LayerLevel, -84.0f, 12.0f, 0.1f },
    { "layer-on", I::LayerOn, T::LayerOn, standin::Field::LayerOn, 0.0f, 1.0f, 1.0f },
};

juce::RangedAudioParameter& parameterOf (CPlugin& p, I index)
{
    return *dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[static_cast<int> (index)]);
}

float currentValue (CPlugin& p, I index)
{
    auto& parameter = parameterOf (p, index);
    return parameter.convertFrom0to1 (parameter.getValue());
}

// The value the stand-in keeps for one axis or field of an object.
std::optional<float> engineValue (standin::EngineModel& model, const ObjectValue& v, int object)
{
    const auto args = model.value (v.field, object, 1);
    const size_t k = v.index == I::Y ? 1 : v.index == I::Z ? 2
                                                           : 0;
    if (args.size() <= k)
        return std::nullopt;
    return args[k].tag == 'i' ? static_cast<float> (args[k].i32) : args[k].f32;
}
} // namespace

// Minutes of host automation (on a thread of its own, as a DAW's) and engine-side changes of
// 16 objects, interleaved so that no engine change of a type comes within 200 ms of a host
// change of that type on that object: once the link falls quiet, each value of each
// instance, and the engine's model, hold the last value written on either side.
TEST_F (LinkUnderTest, SixteenInstancesEndWithTheLastValueWrittenOnEitherSide)
{
    const auto seconds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("QUORVANE_SOAK_SECONDS", "60").getIntValue());
    constexpr int kObjects = 16;
    constexpr auto kApart = std::chrono::milliseconds (200);

    EngineOnLoopback engine;
    ASSERT_TRUE (engine.isBound());
    create (kObjects, false);
    // The answers to the object requests are in before the session starts.
    ASSERT_TRUE (waitForObjectStates (std::chrono::milliseconds (500)));

    using Clock = std::chrono::steady_clock;
    constexpr size_t kValues = std::size (kObjectValues);
    std::array<std::array<float, kValues>, kObjects> expected {};
    for (int n = 0; n < kObjects; ++n)
        for (size_t v = 0; v < kValues; ++v)
            expected[n][v] = currentValue (*plugins[static_cast<size_t> (n)], kObjectValues[v].index);

    std::atomic<bool> done { false };
    int hostChanges = 0, engineChanges = 0;

    std::thread session ([&] {
        std::mt19937 random (static_cast<uint32_t> (seconds) * 7919u);
        std::map<std::pair<int, T>, Clock::time_point> lastHost, lastEngine;
        const auto end = Clock::now() + std::chrono::seconds (seconds);

        while (Clock::now() < end)
        {
            const int n = static_cast<int> (random() % kObjects);
            const auto& v = kObjectValues[random() % kValues];
            const int steps = static_cast<int> (std::lround ((v.high - v.low) / v.step));
            const auto pick = [&] { return v.low + v.step * static_cast<float> (random() % static_cast<uint32_t> (steps + 1)); };
            const auto now = Clock::now();
            const auto key = std::make_pair (n + 1, v.type);
            const auto apart = [&] (auto& last) { return last.count (key) == 0 || now - last[key] > kApart; };

            if (random() % 2 == 0)
            {
                // Host automation, as the host writes a parameter: normalised, then notified.
                if (! apart (lastEngine))
                    continue;
                const float value = pick();
                auto& parameter = parameterOf (*plugins[static_cast<size_t> (n)], v.index);
                parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
                expected[n][static_cast<size_t> (&v - kObjectValues)] = value;
                lastHost[key] = now;
                ++hostChanges;
            }
            else
            {
                if (! apart (lastHost))
                    continue;
                std::string line = "set " + std::to_string (n + 1) + " ";
                const auto row = [&] (I index) { return static_cast<size_t> (std::find_if (std::begin (kObjectValues), std::end (kObjectValues), [&] (auto& r) { return r.index == index; }) - kObjectValues); };
                if (v.type == T::Position)
                {
                    line += "pos";
                    for (const auto axis : { I::X, I::Y, I::Z })
                    {
                        const float value = 0.001f * static_cast<float> (random() % 1001);
                        expected[n][row (axis)] = value;
                        line += " " + decimal (value);
                    }
                }
                else
                {
                    const float value = pick();
                    expected[n][static_cast<size_t> (&v - kObjectValues)] = value;
                    line += v.name;
                    if (v.type == T::LayerLevel || v.type == T::LayerOn)
                        line += " 1";
                    line += " " + (v.step >= 1.0f ? std::to_string (std::lround (value)) : decimal (value));
                }
                engine.command (line);
                lastEngine[key] = now;
                ++engineChanges;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (5 + random() % 20));
        }
        done = true;
    });

    // The message thread runs the link meanwhile.
    EXPECT_TRUE (waitUntil ([&] { return done.load(); }, std::chrono::seconds (seconds + 60)));
    session.join();

    const auto mismatches = [&] (bool report) {
        int count = 0;
        for (int n = 0; n < kObjects; ++n)
        {
            auto& p = *plugins[static_cast<size_t> (n)];
            for (size_t v = 0; v < kValues; ++v)
            {
                const auto& row = kObjectValues[v];
                const float tolerance = row.step * 0.5f + 1.0e-4f;
                const float want = expected[n][v];
                const float instance = currentValue (p, row.index);
                const auto model = engine.withModel ([&] (standin::EngineModel& m) { return engineValue (m, row, n + 1); });
                const bool instanceOk = std::abs (instance - want) <= tolerance;
                const bool engineOk = model.has_value() && std::abs (*model - want) <= tolerance;
                if (instanceOk && engineOk)
                    continue;
                ++count;
                if (report)
                    ADD_FAILURE() << "object " << n + 1 << " " << row.name << ": last written " << want << ", instance " << instance
                                  << ", engine " << (model ? std::to_string (*model) : std::string ("none"));
            }
        }
        return count;
    };

    // Quiet: what is still on its way arrives within a few ticks.
    waitUntil ([&] { return mismatches (false) == 0; }, std::chrono::seconds (10));
    EXPECT_EQ (mismatches (true), 0) << hostChanges << " host changes, " << engineChanges << " engine changes";
    std::cout << "session of " << seconds << " s: " << hostChanges << " host changes, " << engineChanges << " engine changes\n";
    EXPECT_GT (hostChanges, seconds * 5);
    EXPECT_GT (engineChanges, seconds * 5);
}
