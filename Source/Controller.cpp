#include "Controller.h"

#include "PluginProcessor.h"

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace quorv
{
namespace
{
const juce::String kOscDelimiterString = "/";

// Messages to the engine.
const juce::String kOscCommandString_ping = "/qv/plugin/tempo";
const juce::String kOscCommandString_request_obj = "/qv/plugin/obj/request/%d";
const juce::String kOscCommandString_source_position_xyz = "/qv/plugin/obj/pos/xyz/%d";
const juce::String kOscCommandString_layerSubLevel = "/qv/plugin/layer/%d/obj/level/%d";
const juce::String kOscCommandString_layerSubOnOff = "/qv/plugin/layer/%d/obj/on/%d";
const juce::String kOscCommandString_renderwidth = "/qv/plugin/obj/render/width/%d";
const juce::String kOscCommandString_reverbsend = "/qv/plugin/rev/obj/level/%d";
const juce::String kOscCommandString_reverbOn = "/qv/plugin/rev/obj/on/%d";
const juce::String kOscCommandString_snapshotNum = "/qv/plugin/snapshot/num";
const juce::String kOscCommandString_curve_position = "/qv/plugin/obj/curve/pos/%d";

// Replies from the engine, in the order they are tested.
const juce::String kOscResponseString_source_position_xyz = "/qv/plugin/obj/pos/xyz";
const juce::String kOscResponseString_width = "/qv/plugin/obj/render/width";
const juce::String kOscResponseString_reverbsend = "/qv/plugin/rev/obj/level";
const juce::String kOscResponseString_reverbOn = "/qv/plugin/rev/obj/on";
const juce::String kOscResponseString_curve_position = "/qv/plugin/obj/curve/pos";
const juce::String kOscResponseString_qvLayer = "/qv/plugin/layer/";
const juce::String kOscResponseString_layerSubOnOff = "/qv/plugin/layer/%d/obj/on";
const juce::String kOscResponseString_layerSubLevel = "/qv/plugin/layer/%d/obj/level";

const juce::String kOscCommandString_space_mode = "/qv/plugin/obj/space/%d";
const juce::String kOscCommandString_render_mode = "/qv/plugin/obj/render/mode/%d";
const juce::String kOscCommandString_stereo_spread = "/qv/plugin/obj/pair/spread/%d";
const juce::String kOscCommandString_stereo_mode = "/qv/plugin/obj/pair/on/%d";
const juce::String kOscCommandString_master_level = "/qv/plugin/master/level";
const juce::String kOscCommandString_master_on = "/qv/plugin/master/on";
const juce::String kOscCommandString_snapshot_rewrite = "/qv/plugin/snapshot/rewrite";

const juce::String kOscResponseString_space_mode = "/qv/plugin/obj/space";
const juce::String kOscResponseString_stereo_mode = "/qv/plugin/obj/pair/on";
const juce::String kOscResponseString_render_mode = "/qv/plugin/obj/render/mode";
const juce::String kOscResponseString_stereo_spread = "/qv/plugin/obj/pair/spread";
const juce::String kOscResponseString_master_level = "/qv/plugin/master/level";
const juce::String kOscResponseString_master_on = "/qv/plugin/master/on";

using I = AutomationParameterIndex;
using T = DataChangeType;

constexpr int idx (I index) noexcept
{
    return static_cast<int> (index);
}

// Creation, registration, removal and destruction of the controller happen under this lock,
// so that an instance created on one thread while the last one goes on another never meets
// a controller that is being destroyed.
std::recursive_mutex& lifeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::atomic<bool> manualTicks { false };
std::atomic<uLocker::Clock> lockClock { nullptr };

void ignoreLockReport (const std::string&) {}

int objectNumberOf (CPlugin& p)
{
    return truncateToInt (p.m_paramObjectNumber->get());
}

int layerNumberOf (CPlugin& p)
{
    return truncateToInt (p.m_paramLayerNum->get());
}

// L x 10 rounded half away from zero, divided by 10, in single precision.
float toTenth (float level)
{
    return std::round (level * 10.0f) / 10.0f;
}

uint32_t ipv4Key (const juce::IPAddress& address)
{
    return (uint32_t (address.address[0]) << 24) | (uint32_t (address.address[1]) << 16) | (uint32_t (address.address[2]) << 8) | uint32_t (address.address[3]);
}

uint32_t targetKeyOf (const juce::String& text)
{
    const auto parsed = parseEngineAddress (text);
    return parsed ? ipv4Key (*parsed) : 0u;
}

// The gesture step of the 24 host parameters, in index order, on the typed members: looking
// each parameter's class up again on every tick was most of an idle tick's work. Calls found
// for each parameter whose host gesture is to end.
template <typename Found>
void stepGestureTicks (CPlugin& p, Found&& found)
{
    const auto step = [&] (auto& parameter) {
        if (StepGestureTick (parameter))
            found (parameter);
    };
    step (*p.m_paramX);
    step (*p.m_paramY);
    step (*p.m_paramZ);
    step (*p.m_paramObjectNumber);
    step (*p.m_paramLayerNum);
    step (*p.m_paramLayerLevel);
    step (*p.m_paramLayerOn);
    step (*p.m_paramWidth);
    step (*p.m_paramRenderMode);
    step (*p.m_paramReverbLevel);
    step (*p.m_paramReverbOn);
    step (*p.m_paramCurvePos);
    step (*p.m_paramOscOn);
    step (*p.m_paramSpace);
    step (*p.m_paramPairOn);
    step (*p.m_paramSpread);
    step (*p.m_paramCoordinate);
    step (*p.m_paramMasterLevel);
    step (*p.m_paramMasterOn);
    step (*p.m_paramSnapshotRewrite);
    step (*p.m_paramSnapshotNumber);
    step (*p.m_paramX2);
    step (*p.m_paramY2);
    step (*p.m_paramZ2);
}

// Argument k read as a float: its value when it is a float, otherwise 0.
float floatArgument (const juce::OSCMessage& m, int k)
{
    return k < m.size() && m[k].isFloat32() ? m[k].getFloat32() : 0.0f;
}

int intArgument (const juce::OSCMessage& m, int k)
{
    return k < m.size() && m[k].isInt32() ? m[k].getInt32() : 0;
}

bool finiteFloatArguments (const juce::OSCMessage& m, int count)
{
    for (int k = 0; k < count && k < m.size(); ++k)
        if (m[k].isFloat32() && ! std::isfinite (m[k].getFloat32()))
            return false;
    return true;
}

// An int reply goes on as a float; one too large to come back from the float as an int is
// brought into the parameter's range first.
float intAsFloat (int value, const juce::RangedAudioParameter& parameter)
{
    const auto asFloat = static_cast<float> (value);
    if (asFloat >= 2147483648.0f || asFloat < -2147483648.0f)
        return juce::jlimit (parameter.getNormalisableRange().start, parameter.getNormalisableRange().end, asFloat);
    return asFloat;
}

enum class ReplyKind
{
    None,
    Position,
    Width,
    ReverbLevel,
    ReverbOn,
    CurvePosition,
    Space,
    PairOn,
    RenderMode,
    Spread,
    LayerOn,
    LayerLevel
};

struct ReplyRow
{
    const juce::String* pattern;
    ReplyKind kind;
    T type;
    I index;
    bool isInt;
};

const ReplyRow kReplyRows[] = {
    { &kOscResponseString_source_position_xyz, ReplyKind::Position, T::Position, I::X, false },
    { &kOscResponseString_width, ReplyKind::Width, T::Width, I::Width, false },
    { &kOscResponseString_reverbsend, ReplyKind::ReverbLevel, T::ReverbLevel, I::ReverbLevel, false },
    { &kOscResponseString_reverbOn, ReplyKind::ReverbOn, T::ReverbOn, I::ReverbOn, true },
    { &kOscResponseString_curve_position, ReplyKind::CurvePosition, T::CurvePosition, I::CurvePos, false },
    { &kOscResponseString_space_mode, ReplyKind::Space, T::Space, I::Space, true },
    { &kOscResponseString_stereo_mode, ReplyKind::PairOn, T::PairOn, I::PairOn, true },
    { &kOscResponseString_render_mode, ReplyKind::RenderMode, T::RenderMode, I::RenderMode, true },
    { &kOscResponseString_stereo_spread, ReplyKind::Spread, T::Spread, I::Spread, false },
};

const ReplyRow kLayerOnRow { &kOscResponseString_layerSubOnOff, ReplyKind::LayerOn, T::LayerOn, I::LayerOn, true };
const ReplyRow kLayerLevelRow { &kOscResponseString_layerSubLevel, ReplyKind::LayerLevel, T::LayerLevel, I::LayerLevel, false };

// A list kept from call to call on one thread, so that a tick or a reply allocates nothing once
// it has grown. A call nested in another on the same thread (a host that runs the message loop
// from inside performEdit) gets a list of its own instead of emptying the outer one.
template <typename T>
class ReusedList
{
public:
    ReusedList()
        : m_list (inUse() ? m_own : kept())
        , m_nested (inUse())
    {
        inUse() = true;
        m_list.clear();
    }

    ~ReusedList()
    {
        if (! m_nested)
            inUse() = false;
    }

    ReusedList (const ReusedList&) = delete;
    ReusedList& operator= (const ReusedList&) = delete;

    std::vector<T>& get() noexcept { return m_list; }

private:
    static std::vector<T>& kept()
    {
        thread_local std::vector<T> list;
        return list;
    }

    static bool& inUse()
    {
        thread_local bool used = false;
        return used;
    }

    std::vector<T> m_own;
    std::vector<T>& m_list;
    const bool m_nested;
};

// Writes one parameter as an engine change.
template <typename Parameter, typename Value>
void writeFromEngine (CPlugin& p, Parameter* parameter, Value value)
{
    const ScopedChangeSource write (p.m_changeSource, DataChangeSource::Remote);
    parameter->SetParameterValue (value);
}
} // namespace

CController* CController::m_singleton = nullptr;

//==============================================================================
int parseLeadingInt (const juce::String& text) noexcept
{
    const char* p = text.toRawUTF8();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }

    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (value * 10 + (*p - '0'), static_cast<long long> (INT_MAX) + 1); // saturates instead of overflowing

    if (negative)
        return static_cast<int> (-value);
    return static_cast<int> (std::min (value, static_cast<long long> (INT_MAX)));
}

std::optional<juce::IPAddress> parseEngineAddress (const juce::String& text)
{
    // Neither 0.0.0.0, the broadcast address nor a multicast group
    // (224.0.0.0/4) is ever the sender of a reply.
    const auto parsed = parseIPv4Address (text);
    if (! parsed)
        return std::nullopt;
    const auto key = ipv4Key (*parsed);
    if (key == 0 || key == 0xffffffffu || (key >> 28) == 0xe)
        return std::nullopt;
    return parsed;
}

std::string advertisedHostName (const std::string& hostName)
{
    static const std::string suffix = ".local";
    std::string lower (hostName);
    std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });

    const auto cut = lower.rfind (suffix);
    return cut == std::string::npos ? hostName : hostName.substr (0, cut);
}

//==============================================================================
OscDatagram& OscDatagram::start (const juce::String& format, int first, int second) noexcept
{
    m_count = 0;
    // The format is one of this file's address constants: no placeholder but %d.
    const int length = std::snprintf (m_address.data(), m_address.size(), format.toRawUTF8(), first, second);
    m_valid = length >= 0 && static_cast<size_t> (length) < m_address.size();
    m_addressLength = m_valid ? static_cast<size_t> (length) : 0;
    return *this;
}

OscDatagram& OscDatagram::addFloat32 (float value) noexcept
{
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));
    if (m_count == kMaxArguments)
        m_valid = false;
    else
    {
        m_tags[m_count] = 'f';
        m_arguments[m_count++] = bits;
    }
    return *this;
}

OscDatagram& OscDatagram::addInt32 (int32_t value) noexcept
{
    if (m_count == kMaxArguments)
        m_valid = false;
    else
    {
        m_tags[m_count] = 'i';
        m_arguments[m_count++] = static_cast<uint32_t> (value);
    }
    return *this;
}

void OscDatagram::append (const void* bytes, size_t count) noexcept
{
    std::memcpy (m_bytes.data() + m_size, bytes, count);
    m_size += count;
}

// The text, its terminating zero, and zeros up to a multiple of four bytes.
void OscDatagram::appendPadded (const char* text, size_t length) noexcept
{
    append (text, length);
    const size_t zeros = 4 - length % 4;
    std::memset (m_bytes.data() + m_size, 0, zeros);
    m_size += zeros;
}

void OscDatagram::appendBigEndian (uint32_t value) noexcept
{
    const uint8_t bytes[] = { static_cast<uint8_t> (value >> 24), static_cast<uint8_t> (value >> 16), static_cast<uint8_t> (value >> 8), static_cast<uint8_t> (value) };
    append (bytes, sizeof (bytes));
}

std::span<const uint8_t> OscDatagram::encode() noexcept
{
    m_size = 0;
    if (! m_valid)
        return {};

    char tags[1 + kMaxArguments] = { ',' };
    std::memcpy (tags + 1, m_tags.data(), m_count);

    appendPadded (m_address.data(), m_addressLength);
    appendPadded (tags, 1 + m_count);
    for (size_t k = 0; k < m_count; ++k)
        appendBigEndian (m_arguments[k]);
    return { m_bytes.data(), m_size };
}

//==============================================================================
CController* CController::GetInstance()
{
    const std::scoped_lock life (lifeMutex());
    if (m_singleton == nullptr)
        new CController(); // owned through m_singleton until the last instance goes
    return m_singleton;
}

CController* CController::GetInstanceWithoutCreating()
{
    const std::scoped_lock life (lifeMutex());
    return m_singleton;
}

int CController::Register (CPlugin& plugin)
{
    const std::scoped_lock life (lifeMutex());
    return GetInstance()->AddProcessor (&plugin);
}

void CController::Unregister (CPlugin& plugin)
{
    {
        const std::scoped_lock life (lifeMutex());
        if (GetInstance()->RemoveUnlessLast (&plugin))
            return;
    }

    // Destroying the controller off the message thread must not overlap a tick or a reply
    // there: hold the message thread between two of its messages first, before any lock that
    // those callbacks take. Only the last instance's removal does: the message thread is then
    // writing into no instance, so it is not waiting for the host either, and the hold lasts
    // until the message in hand ends.
    std::optional<juce::MessageManagerLock> messageThread;
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        messageThread.emplace();

    // Another instance may have registered meanwhile; then this only removes.
    const std::scoped_lock life (lifeMutex());
    GetInstance()->RemoveProcessor (&plugin);
}

void CController::UseManualTicks (bool manual) noexcept
{
    manualTicks = manual;
}

void CController::UseLockClock (uLocker::Clock clock) noexcept
{
    lockClock = clock;
}

//==============================================================================
CController::CController()
    : m_receiver (*this)
    , m_mdnsHandler (*this)
{
    m_singleton = this;
    uLocker::callback_ = &ignoreLockReport;
    if (const auto clock = lockClock.load())
        m_lock.setClock (clock);

    m_ipAddress = {};
    m_rate = 0;

    char name[256] = {};
    const auto hostName = gethostname (name, sizeof (name) - 1) == 0 ? advertisedHostName (name) : std::string();

    m_mdnsHandler.setServiceHostname (hostName);
    m_mdnsHandler.setServicePort (static_cast<uint16_t> (m_portIn));
    m_mdnsHandler.setServiceName (kServiceName);
    m_mdnsHandler.requestStart();

    SetRate (kRate);
    SetIpAddress (DataChangeSource::Remote, OSC_DEFAULT_IP);
    SetPort (kPortOut);

    m_mdnsHandler.ownerReady();
}

CController::~CController()
{
    stopTimer();
    m_mdnsHandler.shutdown();

    m_receiverBound = false;
    m_sender.disconnect();
    m_senderSocket.reset();
    m_receiver.close();

    const uLocker::ScopedWait lock (m_lock);
    m_plugins.clear();
    m_singleton = nullptr;
}

//==============================================================================
// Registration and removal wait for the lock however long it is held: skipped, they would
// leave the list without an instance that exists or with one that is gone.
int CController::AddProcessor (CPlugin* plugin)
{
    const uLocker::ScopedWait lock (m_lock);

    // An instance counts only when its number is above the running value, which is not the
    // same as taking the largest number.
    int running = 0;
    for (auto* p : m_plugins)
        if (objectNumberOf (*p) > running)
            running = truncateToInt (p->m_paramObjectNumber->get() + static_cast<float> (p->m_paramPairOn->get()));

    m_plugins.add (plugin);
    SetParameterChanged (DataChangeSource::Remote, T::ProcessorList);
    return running + 1;
}

bool CController::RemoveUnlessLastLocked (CPlugin* plugin)
{
    if (m_plugins.size() < 2)
        return false;

    if (m_plugins.contains (plugin))
    {
        m_plugins.removeFirstMatchingValue (plugin);
        SetParameterChanged (DataChangeSource::Remote, T::ProcessorList);
    }
    return true;
}

bool CController::RemoveUnlessLast (CPlugin* plugin)
{
    const uLocker::ScopedWait lock (m_lock);
    return RemoveUnlessLastLocked (plugin);
}

void CController::RemoveProcessor (CPlugin* plugin)
{
    {
        const uLocker::ScopedWait lock (m_lock);
        if (RemoveUnlessLastLocked (plugin))
            return;

        m_plugins.clear();
    }

    delete this;
}

void CController::SetParameterChanged (DataChangeSource, DataChangeType type)
{
    for (auto* p : m_plugins)
        p->m_messageHandler.setParameterChanged (DataChangeSource::Remote, type);
}

void CController::SetParameterChanged (DataChangeSource source, const std::set<DataChangeType>& types)
{
    for (auto* p : m_plugins)
        for (const auto type : types)
            p->m_messageHandler.setParameterChanged (source, type);
}

void CController::SetIpAddress (DataChangeSource source, const juce::String& address)
{
    const uLocker::ScopedWait lock (m_lock);
    if (address == m_ipAddress)
        return;

    m_ipAddress = address;
    {
        const std::scoped_lock copy (m_ipAddressCopyMutex);
        m_ipAddressCopy = address;
    }
    m_targetAddress = targetKeyOf (address);
    m_receiver.setWantedSender (m_targetAddress);
    m_ticksSinceReceive = kCounterCeiling;
    m_ticksSinceSend = 0;
    SetParameterChanged (source, { T::IpAddress, T::ConnectionState });
    Reconnect();
}

void CController::SetPort (int port)
{
    if (m_portOut == port)
        return;

    const uLocker::ScopedWait lock (m_lock);
    m_portOut = port;
    m_portIn = port + 1;
    m_ticksSinceReceive = kCounterCeiling;
    m_ticksSinceSend = 0;
    SetParameterChanged (DataChangeSource::Remote, { T::OscPort, T::ConnectionState });
    Reconnect();
}

void CController::SetRate (int rateMs)
{
    if (m_rate == rateMs)
        return;

    const uLocker::ScopedWait lock (m_lock);

    m_rate = rateMs;
    SetParameterChanged (DataChangeSource::Remote, T::OscRate);
    if (! manualTicks)
        startTimer (m_rate);
}

void CController::Reconnect()
{
    m_sender.disconnect();
    m_senderSocket.reset();

    m_senderSocket = std::make_unique<juce::DatagramSocket> (true);
    if (m_senderSocket->bindToPort (0))
        m_sender.connectToSocket (*m_senderSocket, m_ipAddress, m_portOut);
    else
        m_senderSocket.reset();

    // A new engine address keeps the bound reply port: closing it, even for a moment, would let
    // another local program take it. Only a new port, or a bind that failed, binds again.
    if (m_receiver.getBoundPort() != m_portIn)
    {
        m_receiverBound = false;
        m_receiverBound = m_receiver.connect (m_portIn);
    }
    m_startupTicks = 0;
}

void CController::FoundRemotes (const std::vector<RemoteInfo>& remotes)
{
    if (remotes.empty())
        return;

    {
        const uLocker::ScopedWait lock (m_lock);
        m_remotes = remotes;
    }

    SetIpAddress (DataChangeSource::Remote, juce::String (remotes.front().ipAddress));
}

juce::String CController::GetIpAddress() const
{
    const std::scoped_lock copy (m_ipAddressCopyMutex);
    return m_ipAddressCopy;
}

void CController::ClearSentLastTick (CPlugin& plugin)
{
    const uLocker::ScopedWait lock (m_lock);
    plugin.m_sentLastTick.clear();
}

//==============================================================================
// Written to the sender's socket as juce::OSCSender::sendToIPAddress writes it: sent when the
// whole datagram went out.
bool CController::Send (OscDatagram& m)
{
    const auto bytes = m.encode();
    const auto size = static_cast<int> (bytes.size());
    const bool sent = m_senderSocket != nullptr && size > 0 && m_senderSocket->write (m_ipAddress, m_portOut, bytes.data(), size) == size;
    if (sent)
        m_ticksSinceSend = 0;
    return sent;
}

void CController::timerCallback()
{
    // Only here does Unregister's MessageManagerLock keep a tick from overlapping the
    // controller's destruction, and only here do gesture ends reach the host.
    JUCE_ASSERT_MESSAGE_THREAD

    ReusedList<GestureEnd> ends;
    auto& gestureEnds = ends.get();
    {
        const uLocker::Scoped lock (m_lock);
        if (! lock)
            return;

        // The link is quiet after every (re)connection, and idle for good while another program
        // holds the reply port: nothing goes out and no count moves then, but the host's gestures
        // still end on time, or a host in touch mode would keep those controls touched.
        const bool quiet = m_startupTicks.load() < kQuietTicks;
        if (quiet)
            ++m_startupTicks;

        if (quiet || ! m_receiverBound.load())
        {
            for (auto* p : m_plugins)
                StepGestures (*p, gestureEnds);
        }
        else if (! m_plugins.isEmpty())
        {
            bool pingNeeded = m_ticksSinceReceive * m_rate > kPingAfterMs || m_ticksSinceSend * m_rate > kPingAfterMs;
            const float tempo = m_plugins.getFirst()->m_tempo.load();

            for (auto* p : m_plugins)
                RunTurn (*p, tempo, pingNeeded, gestureEnds);

            EndTick (pingNeeded);
        }
    }

    // The host hears of the ends with no lock of ours held: it may wait for a lock of its own
    // that one of its threads holds while it calls us.
    EndGestures (gestureEnds);
}

void CController::EndGestures (const std::vector<GestureEnd>& gestureEnds)
{
    // An instance's ends follow one another, the last of them naming the instance. A
    // deactivation that came meanwhile has ended them already, or ends them itself.
    size_t first = 0;
    for (size_t i = 0; i < gestureEnds.size(); ++i)
    {
        auto* p = gestureEnds[i].plugin;
        if (p == nullptr)
            continue;

        // Only within the activation they were found in: after a deactivation, the host has
        // ended them, or the tick after the next activation does.
        if (p->m_hostGate.enter (gestureEnds[i].activation))
        {
            for (size_t k = first; k <= i; ++k)
                EndHostGesture (*gestureEnds[k].parameter);
            p->m_hostGate.leave();
        }
        first = i + 1;
    }

    // Released innermost first, as they were held.
    for (auto it = gestureEnds.rbegin(); it != gestureEnds.rend(); ++it)
        if (it->plugin != nullptr)
            it->plugin->m_hostGate.release();
}

void CController::EndTick (bool pingNeeded)
{
    // The first ping of a quiet phase can come before its 16th tick: the count only moves
    // in ticks that end with the ping needed, and starts again only when a ping goes out.
    if (pingNeeded)
    {
        if (m_pingTicks++ >= kPingEvery - 1)
        {
            Send (m_datagram.start (kOscCommandString_ping).addFloat32 (m_plugins.getFirst()->m_tempo.load()));
            m_pingTicks = 0;
        }
    }

    const int before = m_ticksSinceReceive;
    if (m_ticksSinceReceive < kCounterCeiling)
        ++m_ticksSinceReceive;
    if (m_ticksSinceSend < kCounterCeiling)
        ++m_ticksSinceSend;

    if (before * m_rate < kSilenceMs && m_ticksSinceReceive * m_rate >= kSilenceMs)
        SetParameterChanged (DataChangeSource::Remote, T::ConnectionState);
}

// Host gestures that programmatic changes opened end nine ticks after the last change, osc on
// or not, while the host takes them. The instance is held until they have ended; a deactivation
// meanwhile either waits for the ends under way or ends them itself.
void CController::StepGestures (CPlugin& p, std::vector<GestureEnd>& gestureEnds)
{
    const auto activation = p.m_hostGate.hold();
    if (activation == 0)
        return;

    const auto first = gestureEnds.size();
    stepGestureTicks (p, [&] (juce::AudioProcessorParameter& parameter) { gestureEnds.push_back ({ nullptr, &parameter }); });
    if (gestureEnds.size() == first)
        p.m_hostGate.release();
    else
        gestureEnds.back() = { &p, gestureEnds.back().parameter, activation }; // released once the last of them has ended
}

void CController::RunTurn (CPlugin& p, float tempo, bool& pingNeeded, std::vector<GestureEnd>& gestureEnds)
{
    const bool oscOn = truncateToInt (p.m_paramOscOn->get()) == 1;
    p.m_oscOn = oscOn;
    const int grabbedBall = p.m_grabbedBall.load();
    const int layer = layerNumberOf (p);
    p.m_sentLastTick.clear();
    StepGestures (p, gestureEnds);

    auto& hub = p.m_messageHandler;
    std::bitset<kNumDataChangeTypes> takenByStep;

    if (oscOn)
    {
        std::set<T> sent;

        // A step takes its type out before it reads the value, so that a change the hub sorts
        // while the turn goes on stays pending for the next tick instead of being swept away.
        const auto pending = [&] (T type) {
            takenByStep.set (static_cast<size_t> (type));
            return hub.popParameterChanged (kEngineLinkSet, type);
        };

        for (int step = 0; step <= static_cast<int> (I::SnapshotNumber); ++step)
        {
            std::optional<bool> stepResult; // the step's message, when it tried one

            const auto sendTyped = [&] (T type, OscDatagram& m) {
                stepResult = Send (m);
                sent.insert (type);
            };

            switch (step)
            {
                case idx (I::X):
                    if (pending (T::Position) && grabbedBall != 2)
                    {
                        auto& m = m_datagram.start (kOscCommandString_source_position_xyz, objectNumberOf (p));
                        m.addFloat32 (p.m_paramX->get());
                        m.addFloat32 (p.m_paramY->get());
                        m.addFloat32 (p.m_paramZ->get());
                        sendTyped (T::Position, m);
                    }
                    if (pending (T::Position2) && p.m_paramPairOn->get() == 1)
                    {
                        auto& m = m_datagram.start (kOscCommandString_source_position_xyz, objectNumberOf (p) + 1);
                        m.addFloat32 (p.m_paramX2->get());
                        m.addFloat32 (p.m_paramY2->get());
                        m.addFloat32 (p.m_paramZ2->get());
                        sendTyped (T::Position2, m);
                    }
                    break;

                case idx (I::ObjectNumber):
                {
                    if (hub.popParameterChanged (kEngineLinkSet, T::ObjectNumber))
                    {
                        m_requestArgument = objectNumberOf (p);
                        sendTyped (T::ObjectNumber, m_datagram.start (kOscCommandString_request_obj, objectNumberOf (p)).addInt32 (m_requestArgument));
                    }

                    // Once the link has settled, and again after every state load, the engine is
                    // asked for the object's state. This request is not recorded as sent.
                    if (! p.m_stateRequested.load() && p.m_requestTicks.load() > kStateRequestAfter)
                    {
                        m_requestArgument = objectNumberOf (p);
                        Send (m_datagram.start (kOscCommandString_request_obj, objectNumberOf (p)).addInt32 (m_requestArgument));
                        if (m_receiverBound.load())
                            p.m_stateRequested = true;
                    }
                    ++p.m_requestTicks;
                    break;
                }

                case idx (I::LayerNum):
                    if (pending (T::LayerNumber))
                        sendTyped (T::LayerNumber, m_datagram.start (kOscCommandString_request_obj, objectNumberOf (p)).addInt32 (objectNumberOf (p)));
                    break;

                case idx (I::LayerLevel):
                    if (pending (T::LayerLevel))
                        sendTyped (T::LayerLevel, m_datagram.start (kOscCommandString_layerSubLevel, layer, objectNumberOf (p)).addFloat32 (toTenth (p.m_paramLayerLevel->get())));
                    break;

                case idx (I::LayerOn):
                    if (pending (T::LayerOn))
                        sendTyped (T::LayerOn, m_datagram.start (kOscCommandString_layerSubOnOff, layer, objectNumberOf (p)).addInt32 (p.m_paramLayerOn->get()));
                    break;

                case idx (I::Width):
                    if (pending (T::Width))
                        sendTyped (T::Width, m_datagram.start (kOscCommandString_renderwidth, objectNumberOf (p)).addFloat32 (p.m_paramWidth->get()));
                    break;

                case idx (I::RenderMode):
                    if (pending (T::RenderMode))
                        sendTyped (T::RenderMode, m_datagram.start (kOscCommandString_render_mode, objectNumberOf (p)).addInt32 (p.m_paramRenderMode->getIndex()));
                    break;

                case idx (I::ReverbLevel):
                    if (pending (T::ReverbLevel))
                        sendTyped (T::ReverbLevel, m_datagram.start (kOscCommandString_reverbsend, objectNumberOf (p)).addFloat32 (p.m_paramReverbLevel->get()));
                    break;

                case idx (I::ReverbOn):
                    if (pending (T::ReverbOn))
                        sendTyped (T::ReverbOn, m_datagram.start (kOscCommandString_reverbOn, objectNumberOf (p)).addInt32 (p.m_paramReverbOn->get()));
                    break;

                case idx (I::CurvePos):
                    if (pending (T::CurvePosition))
                        sendTyped (T::CurvePosition, m_datagram.start (kOscCommandString_curve_position, objectNumberOf (p)).addFloat32 (p.m_paramCurvePos->get()));
                    break;

                case idx (I::Space):
                    if (pending (T::Space))
                        sendTyped (T::Space, m_datagram.start (kOscCommandString_space_mode, objectNumberOf (p)).addInt32 (p.m_paramSpace->getIndex()));
                    break;

                case idx (I::PairOn):
                    if (pending (T::PairOn))
                        sendTyped (T::PairOn, m_datagram.start (kOscCommandString_stereo_mode, objectNumberOf (p)).addInt32 (p.m_paramPairOn->get()));
                    break;

                case idx (I::Spread):
                    if (pending (T::Spread))
                        sendTyped (T::Spread, m_datagram.start (kOscCommandString_stereo_spread, objectNumberOf (p)).addFloat32 (p.m_paramSpread->get()));
                    break;

                case idx (I::MasterLevel):
                    if (pending (T::MasterLevel))
                        sendTyped (T::MasterLevel, m_datagram.start (kOscCommandString_master_level).addFloat32 (p.m_paramMasterLevel->get()));
                    break;

                case idx (I::MasterOn):
                    if (pending (T::MasterOn))
                        sendTyped (T::MasterOn, m_datagram.start (kOscCommandString_master_on).addInt32 (p.m_paramMasterOn->get()));
                    break;

                case idx (I::SnapshotRewrite):
                    if (pending (T::SnapshotRewrite))
                        sendTyped (T::SnapshotRewrite, m_datagram.start (kOscCommandString_snapshot_rewrite).addInt32 (p.m_paramSnapshotRewrite->get()));
                    break;

                case idx (I::SnapshotNumber):
                    if (pending (T::SnapshotNumber))
                        sendTyped (T::SnapshotNumber, m_datagram.start (kOscCommandString_snapshotNum).addFloat32 (p.m_paramSnapshotNumber->get()));
                    break;

                default: // y, z, osc on and the coordinate mode send nothing
                    break;
            }

            if (tempo != m_lastTempo)
            {
                Send (m_datagram.start (kOscCommandString_ping).addFloat32 (tempo));
                m_lastTempo = tempo;
            }

            if (stepResult.value_or (false))
                pingNeeded = false;
        }

        p.m_sentLastTick.insert (sent.begin(), sent.end());
    }

    // Every other automation change pending for the link is discarded, sent or not.
    for (const auto type : AutomationParameters)
        if (! takenByStep.test (static_cast<size_t> (type)))
            hub.popParameterChanged (kEngineLinkSet, type);
}

//==============================================================================
bool CController::isWantedSender (const ReplySender& sender)
{
    const auto target = m_targetAddress.load();
    if (target != 0 && ipv4Key (sender.address) == target)
        return true;

    ++m_foreignReplies;
    return false;
}

void CController::replyReceived (const juce::OSCMessage& m, const ReplySender& sender)
{
    // Tested again: the target may have changed while the reply waited in the queue.
    const auto target = m_targetAddress.load();
    if (target == 0 || ipv4Key (sender.address) != target)
    {
        ++m_foreignReplies;
        return;
    }

    oscMessageReceived (m);
}

void CController::oscMessageReceived (const juce::OSCMessage& m)
{
    // As the tick: the MessageManagerLock in Unregister covers the decoder only here, and the
    // engine's values reach the host (performEdit) only from this thread.
    JUCE_ASSERT_MESSAGE_THREAD

    ReusedList<EngineWrite> planned;
    auto& writes = planned.get();
    {
        const uLocker::Scoped lock (m_lock);
        if (! lock)
            return;
        Decode (m, writes);
    }

    // The host hears of the values with no lock of ours held, in the order the engine sent them.
    WriteFromEngine (writes);
}

void CController::PlanWrite (CPlugin& p, EngineWrite write, std::vector<EngineWrite>& writes)
{
    // An instance the host is still building, or has deactivated, takes nothing; one that takes
    // a value is held until the value is written, so that a removal cannot free it meanwhile.
    write.activation = p.m_hostGate.hold();
    if (write.activation == 0)
        return;

    write.plugin = &p;
    write.objectNumber = objectNumberOf (p);
    write.layer = layerNumberOf (p);
    writes.push_back (write);
}

// Whether the instance still is what the value was planned for. The host may have loaded another
// object into it while the value waited (a preset, an undo), without deactivating it, or changed
// its number, layer or pair by automation, or the window may have.
bool CController::StillPlannedFor (CPlugin& p, const EngineWrite& w)
{
    using Target = EngineWrite::Target;

    switch (w.target)
    {
        case Target::MasterLevel:
        case Target::MasterOn:
            return true; // the whole engine's: no object's
        case Target::SecondPosition:
            return objectNumberOf (p) == w.objectNumber && p.m_paramPairOn->get() != 0;
        case Target::LayerOn:
        case Target::LayerLevel:
            return objectNumberOf (p) == w.objectNumber && layerNumberOf (p) == w.layer;
        case Target::Position:
        case Target::Indexed:
            break;
    }
    return objectNumberOf (p) == w.objectNumber;
}

void CController::WriteFromEngine (const std::vector<EngineWrite>& writes)
{
    using Target = EngineWrite::Target;

    for (const auto& w : writes)
    {
        auto& p = *w.plugin;

        // Each parameter is written only within the activation the value was planned in, and while
        // the instance is still what it was planned for: a deactivation waits for a value under
        // way, but one that came before it, from inside an earlier write too, or a load meanwhile,
        // leaves the instance nothing more to take. So a position whose x waited in the host
        // through a reload sends no y or z after it.
        const auto write = [&] (auto&& writeOne) {
            if (! p.m_hostGate.enter (w.activation))
                return false;
            const bool still = StillPlannedFor (p, w);
            if (still)
                writeOne();
            p.m_hostGate.leave();
            return still;
        };
        const auto one = [&] (auto* parameter, auto value) { return write ([&] { writeFromEngine (p, parameter, value); }); };

        bool written = false;
        switch (w.target)
        {
            case Target::Position:
                written = one (p.m_paramX, w.values[0]) && one (p.m_paramY, w.values[1]) && one (p.m_paramZ, w.values[2]);
                break;
            case Target::SecondPosition:
                written = one (p.m_paramX2, w.values[0]) && one (p.m_paramY2, w.values[1]) && one (p.m_paramZ2, w.values[2]);
                break;
            case Target::MasterLevel:
                written = one (p.m_paramMasterLevel, w.values[0]);
                break;
            case Target::MasterOn:
                written = one (p.m_paramMasterOn, w.intValue);
                break;
            case Target::LayerOn:
                written = one (p.m_paramLayerOn, w.intValue);
                break;
            case Target::LayerLevel:
                written = one (p.m_paramLayerLevel, w.values[0]);
                break;
            case Target::Indexed:
                written = write ([&] { p.SetParameterValue (DataChangeSource::Remote, w.index, w.values[0]); });
                break;
        }

        // The engine confirming the value the instance already has changes no parameter, so
        // nobody is notified; the window, which shows the switches as the engine last set
        // them, still hears of it. Nothing goes back to the engine or the host.
        if (written && w.confirmation)
            p.m_messageHandler.setParameterChanged (DataChangeSource::Remote, *w.confirmation);
    }

    // Released innermost first, as they were held.
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
        it->plugin->m_hostGate.release();
}

void CController::Decode (const juce::OSCMessage& m, std::vector<EngineWrite>& writes)
{
    using Target = EngineWrite::Target;

    if (m_plugins.isEmpty())
        return;

    m_replyLayer = 0;
    m_replyIsInt = 0;
    if (m.isEmpty())
        return;

    const auto address = m.getAddressPattern().toString();
    const int objectNumber = parseLeadingInt (address.fromLastOccurrenceOf (kOscDelimiterString, false, false));

    // A value that is not a number is never written into a parameter.
    if (address.startsWith (kOscResponseString_master_level))
    {
        if (! finiteFloatArguments (m, 1))
            return;
        const float level = floatArgument (m, 0);
        for (auto* p : m_plugins)
            PlanWrite (*p, { nullptr, Target::MasterLevel, I::MasterLevel, { level, 0.0f, 0.0f }, 0, std::nullopt }, writes);
        return;
    }

    if (address.startsWith (kOscResponseString_master_on))
    {
        const int on = intArgument (m, 0);
        for (auto* p : m_plugins)
            PlanWrite (*p, { nullptr, Target::MasterOn, I::MasterOn, {}, on, std::nullopt }, writes);
        return;
    }

    if (objectNumber <= 0)
        return;

    const ReplyRow* row = nullptr;
    for (const auto& candidate : kReplyRows)
    {
        if (address.startsWith (*candidate.pattern))
        {
            row = &candidate;
            break;
        }
    }

    if (row == nullptr && address.startsWith (kOscResponseString_qvLayer))
    {
        m_replyLayer = parseLeadingInt (address.fromLastOccurrenceOf (kOscResponseString_qvLayer, false, true));
        if (address.startsWith (juce::String::formatted (kOscResponseString_layerSubOnOff, m_replyLayer)))
            row = &kLayerOnRow;
        else if (address.startsWith (juce::String::formatted (kOscResponseString_layerSubLevel, m_replyLayer)))
            row = &kLayerLevelRow;
    }

    if (row == nullptr)
        return;

    m_replyIsInt = row->isInt ? 1 : 0;
    if (! finiteFloatArguments (m, row->kind == ReplyKind::Position ? 3 : 1))
    {
        EndSilence(); // not written, but the engine is there all the same
        return;
    }

    const std::array<float, 3> position { floatArgument (m, 0), floatArgument (m, 1), floatArgument (m, 2) };

    for (auto* p : m_plugins)
    {
        // An instance the host is still building or already tearing down takes nothing.
        if (! p->m_hostGate.isOpen())
            continue;

        const int number = objectNumberOf (*p);

        if (number == objectNumber)
        {
            p->m_oscOn = truncateToInt (p->m_paramOscOn->get()) == 1;

            // The instance's own change of this value, sent in the last tick or still waiting
            // to be sent, wins over the engine's report of the old one.
            if (p->m_sentLastTick.count (row->type) > 0 || ! p->m_oscOn.load() || p->m_messageHandler.isParameterChanged (kEngineLinkSet, row->type))
                continue;

            EngineWrite write { nullptr, Target::Indexed, row->index, {}, 0, row->type };
            if (row->kind == ReplyKind::Position)
            {
                write.target = Target::Position;
                write.values = position;
            }
            else if (row->kind == ReplyKind::LayerOn || row->kind == ReplyKind::LayerLevel)
            {
                if (layerNumberOf (*p) != m_replyLayer)
                    continue;
                write.target = row->kind == ReplyKind::LayerOn ? Target::LayerOn : Target::LayerLevel;
                write.intValue = intArgument (m, 0);
                write.values[0] = floatArgument (m, 0);
            }
            else
            {
                const auto index = static_cast<int> (row->index);
                write.values[0] = row->isInt ? intAsFloat (intArgument (m, 0), *dynamic_cast<juce::RangedAudioParameter*> (p->getParameters()[index]))
                                             : floatArgument (m, 0);
            }
            PlanWrite (*p, write, writes);
        }
        else if (row->kind == ReplyKind::Position && p->m_paramPairOn->get() != 0 && number + 1 == objectNumber)
        {
            p->m_oscOn = truncateToInt (p->m_paramOscOn->get()) == 1;
            PlanWrite (*p, { nullptr, Target::SecondPosition, I::X2, position, 0, std::nullopt }, writes);
        }
    }

    EndSilence();
}

// A recognised object reply ends the link's silence; after 5 s or more it is a return.
void CController::EndSilence()
{
    const int silence = m_ticksSinceReceive;
    m_ticksSinceReceive = 0;
    if (silence * m_rate >= kSilenceMs)
        SetParameterChanged (DataChangeSource::Remote, T::ConnectionState);
}
} // namespace quorv
