#pragma once

#include "GlobalParameters.h"
#include "MDNSHandler.h"
#include "Parameters.h"
#include "ReplyReceiver.h"
#include "uLocker.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_osc/juce_osc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quorv
{
class CPlugin;

// One OSC message to the engine, encoded byte for byte as JUCE's OSC sender encodes it (the
// address, the type tags and the big-endian arguments, each padded to four bytes) into a
// buffer of its own. The send tick reuses one for every message, so a send neither builds
// message objects nor allocates: with 128 instances a tick sends over a thousand of them.
class OscDatagram final
{
public:
    static constexpr size_t kMaxArguments = 3;

    // Starts a message at the address `format` with its %d placeholders filled, in order, by
    // `first` and `second`, as juce::String::formatted fills them.
    OscDatagram& start (const juce::String& format, int first = 0, int second = 0) noexcept;
    OscDatagram& addFloat32 (float value) noexcept;
    OscDatagram& addInt32 (int32_t value) noexcept;

    // The message as it goes on the wire, encoded once it is complete; empty when the address
    // did not fit or an argument was too many. Valid until the next call.
    std::span<const uint8_t> encode() noexcept;

private:
    void append (const void* bytes, size_t count) noexcept;
    void appendPadded (const char* text, size_t length) noexcept;
    void appendBigEndian (uint32_t value) noexcept;

    std::array<char, 96> m_address {};
    size_t m_addressLength = 0;
    std::array<char, kMaxArguments> m_tags {};
    std::array<uint32_t, kMaxArguments> m_arguments {};
    size_t m_count = 0;
    bool m_valid = false;
    std::array<uint8_t, 160> m_bytes {};
    size_t m_size = 0;
};

// The one engine link of the process, shared by every instance: the registry from which a
// new instance takes its object number, the engine's address and ports, the OSC sender and
// the reply receiver, the 50 ms tick that sends what is pending, the decoder that writes the
// engine's replies into the instances, and discovery. It lives from the first instance's
// registration to the removal of the last one.
//
// Which thread calls what, and the order of the locks it shares with the instances and
// discovery: docs/threads.md.
class CController final : public ReplyReceiver::Listener,
                          public MDNSHandler::Owner,
                          private juce::Timer
{
public:
    static constexpr int kPortOut = 5341;
    static constexpr int kRate = 50;
    static constexpr int kQuietTicks = 46;
    static constexpr int kCounterCeiling = 65535;
    static constexpr int kPingAfterMs = 1500;
    static constexpr int kPingEvery = 16;
    static constexpr int kSilenceMs = 5000;
    static constexpr int kStateRequestAfter = 45;
    static constexpr const char* kServiceName = "_qvplugin._udp.local.";

    // The controller, created on first use.
    static CController* GetInstance();

    // Registration and removal of an instance, each as one step with getting (or creating)
    // and destroying the controller, under one process-wide lock. Register returns the object
    // number the new instance is to take.
    static int Register (CPlugin& plugin);
    static void Unregister (CPlugin& plugin);

    // The controller if it exists; never creates one.
    static CController* GetInstanceWithoutCreating();

    // Ticks come only from explicit calls to timerCallback while set (for tests that count
    // ticks); must be set before the controller is created.
    static void UseManualTicks (bool manual) noexcept;

    // While set, the controller's lock reads this clock instead of its own (for tests
    // that walk through its time-out); must be set before the controller is created.
    static void UseLockClock (uLocker::Clock clock) noexcept;

    int AddProcessor (CPlugin* plugin);
    void RemoveProcessor (CPlugin* plugin);

    // Post to every registered instance; callers hold m_lock.
    void SetParameterChanged (DataChangeSource source, DataChangeType type);
    void SetParameterChanged (DataChangeSource source, const std::set<DataChangeType>& types);

    // Each waits for the lock rather than give up: a new address, port or rate is never
    // dropped, and the lock is never held across a call into the host, so the wait is short.
    void SetIpAddress (DataChangeSource source, const juce::String& address);
    void SetPort (int port);
    void SetRate (int rateMs);

    void FoundRemotes (const std::vector<RemoteInfo>& remotes) override;

    // The address and port the link uses, for the window and the saved state. Neither waits
    // for the controller's lock, so a save stores the address whoever holds it.
    juce::String GetIpAddress() const;
    int GetPortOut() const noexcept { return m_portOut.load(); }

    // Empties what was sent for the instance in the last tick, so that the next replies are
    // accepted at once.
    void ClearSentLastTick (CPlugin& plugin);

    // The tick and the reply decoder; both run on the message thread. Each decides under the
    // controller's lock what to tell the host (gesture ends, the engine's values) and tells it
    // after releasing the lock, into instances whose host gate it entered.
    void timerCallback() override;
    void oscMessageReceived (const juce::OSCMessage& message);

    // The receiver's delivery: replies from any other sender than the targeted engine are
    // dropped and counted.
    void replyReceived (const juce::OSCMessage& message, const ReplySender& sender) override;
    bool isWantedSender (const ReplySender& sender) override;

    bool IsReceiverBound() const noexcept { return m_receiverBound.load(); }
    uint64_t GetForeignReplyCount() const noexcept { return m_foreignReplies.load(); }
    int GetStartupTicks() const noexcept { return m_startupTicks.load(); }

    static CController* m_singleton;

private:
    CController();
    ~CController() override;

    // One engine value for one instance, decided under the lock and written after it.
    struct EngineWrite
    {
        enum class Target : uint8_t
        {
            Position,
            SecondPosition,
            MasterLevel,
            MasterOn,
            LayerOn,
            LayerLevel,
            Indexed // through CPlugin::SetParameterValue
        };

        CPlugin* plugin;
        Target target;
        AutomationParameterIndex index;
        std::array<float, 3> values;
        int intValue;
        std::optional<DataChangeType> confirmation; // posted for the window after the write
        HostGate::Activation activation = 0;        // the instance's, when its gate was held
        int objectNumber = 0;                       // the instance's, when planned
        int layer = 0;                              // the instance's, when planned
    };

    // A parameter whose host gesture the tick ends once it has released the lock.
    struct GestureEnd
    {
        CPlugin* plugin; // its gate held; null: a parameter of the instance before
        juce::AudioProcessorParameter* parameter;
        HostGate::Activation activation = 0; // with plugin: the one its gate was held in
    };

    // Removes the instance unless it is the last one registered; the last one's removal
    // destroys the controller, which needs the message thread held.
    bool RemoveUnlessLast (CPlugin* plugin);
    bool RemoveUnlessLastLocked (CPlugin* plugin); // with m_lock held

    void Reconnect();
    void StepGestures (CPlugin& plugin, std::vector<GestureEnd>& gestureEnds);
    void RunTurn (CPlugin& plugin, float tempo, bool& pingNeeded, std::vector<GestureEnd>& gestureEnds);
    void EndTick (bool pingNeeded); // the ping and the link's counters, last in an active tick
    bool Send (OscDatagram& message);
    void Decode (const juce::OSCMessage& message, std::vector<EngineWrite>& writes);
    void PlanWrite (CPlugin& plugin, EngineWrite write, std::vector<EngineWrite>& writes);
    static void WriteFromEngine (const std::vector<EngineWrite>& writes);
    static bool StillPlannedFor (CPlugin& plugin, const EngineWrite& write);
    static void EndGestures (const std::vector<GestureEnd>& gestureEnds);
    void EndSilence();

    int m_pingTicks = 0;
    int m_replyLayer = -1; // of the reply being decoded; nothing reads it between replies
    std::atomic<int> m_startupTicks { 0 };
    juce::Array<CPlugin*> m_plugins;
    // The sender's socket, made as juce::OSCSender::connect makes its own (broadcast allowed,
    // bound to a port the system chooses); messages are written to it directly, encoded in
    // m_datagram, and m_sender is connected to the same socket.
    std::unique_ptr<juce::DatagramSocket> m_senderSocket;
    juce::OSCSender m_sender;
    ReplyReceiver m_receiver;
    juce::String m_ipAddress;
    std::atomic<int> m_portOut { kPortOut };
    int m_portIn = kPortOut + 1;
    MDNSHandler m_mdnsHandler;
    std::vector<RemoteInfo> m_remotes; // kept though nothing reads it: the first found is targeted at once
    int m_rate = 0;
    int m_ticksSinceReceive = kCounterCeiling;
    int m_ticksSinceSend = 0;
    float m_lastTempo = -1.0f;
    int m_requestArgument = -1; // of the request being sent; nothing reads it afterwards
    std::atomic<bool> m_receiverBound { false };
    int m_replyIsInt = 0; // kept though nothing reads it: set for each reply with the decoder's state
    uLocker m_lock;

    // m_ipAddress as the getter reads it, replaced with it under m_lock; its own lock guards
    // nothing else.
    juce::String m_ipAddressCopy;
    mutable std::mutex m_ipAddressCopyMutex;

    // The targeted engine as a parsed IPv4 address (0 when the text is not one), for the
    // receiver's sender test without the lock.
    std::atomic<uint32_t> m_targetAddress { 0 };
    std::atomic<uint64_t> m_foreignReplies { 0 };

    OscDatagram m_datagram; // the message being built; only the tick sends, under m_lock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CController)
};

// The name the plug-in advertises: the computer's host name cut before its last ".local"
// (found without regard to case), or whole when there is none.
std::string advertisedHostName (const std::string& hostName);

// The engine address a text names, or nothing when it names none: a dotted IPv4 address (as
// parseIPv4Address reads it) that a reply can come from.
std::optional<juce::IPAddress> parseEngineAddress (const juce::String& text);

// A number at the head of a text, read as atoi reads it (leading blanks, a sign, digits up
// to the first other character; 0 without digits), saturating instead of overflowing.
int parseLeadingInt (const juce::String& text) noexcept;
} // namespace quorv
