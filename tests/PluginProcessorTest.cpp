/*
 * Tests how CPlugin exposes its host parameters, reports changes, handles audio and MIDI, and
 * saves and restores its state. Most tests follow the same steps. They drain the instance's
 * message handler, act as the host, the window or the engine would, and settle the handler. Then
 * pendingSource shows which source, if any, was recorded for a change type. Tests that reach the
 * engine link switch CController to manual ticks so that timerCallback runs only when a test calls
 * it. The saved-state tests build chunks by hand with the chunk helper and compare them byte for
 * byte.
 */
#include "PluginProcessor.h"
#include "Controller.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace quorv;
using namespace quorv::test;

namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// Precondition: index is within getParameters() and names a RangedAudioParameter. The cast result
// is dereferenced without a check.
juce::RangedAudioParameter& param (CPlugin& p, int index)
{
    return *dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[index]);
}

// Moves a host parameter as host automation does: a normalised value, with no write of the
// plug-in's own in progress on this thread.
void automate (CPlugin& p, int index, float normalised)
{
    // JUCE's setValueNotifyingHost calls the parameter's listeners synchronously on the calling
    // thread, so the plug-in's listener runs before this returns.
    p.getParameters()[index]->setValueNotifyingHost (normalised);
}

// Play head that reports only a tempo. When no tempo is given it returns a position with no bpm
// set, which stands for a host that knows no tempo.
class PlayHeadWithTempo final : public juce::AudioPlayHead
{
public:
    explicit PlayHeadWithTempo (std::optional<double> bpm)
        : tempo (bpm)
    {
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (tempo)
            info.setBpm (*tempo);
        return info;
    }

private:
    std::optional<double> tempo;
};

// Runs one 32-sample stereo block with the given tempo and returns the tempo the processor
// recorded. The play head is a local, so it is detached again before it goes out of scope.
float processWithTempo (CPlugin& p, std::optional<double> bpm)
{
    PlayHeadWithTempo head (bpm);
    p.setPlayHead (&head);
    juce::AudioBuffer<float> audio (2, 32);
    juce::MidiBuffer midi;
    p.processBlock (audio, midi);
    p.setPlayHead (nullptr);
    return p.m_tempo.load();
}
} // namespace

// Checks every host parameter against a table of its ID, name, range, step and fresh value.
TEST (PluginInstance, OffersTheTwentyFourHostParametersAsDeclared)
{
    struct Row
    {
        const char* id;
        const char* name;
        float start, end, interval, value;
        juce::StringArray choices;
    };
    // value: what a fresh instance holds (the object number as registration set it).
    const Row rows[] = {
        { "00", "x", 0, 1, 0.001f, 0.5f, {} },
        { "01", "y", 0, 1, 0.001f, 0.5f, {} },
        { "02", "z", 0, 1, 0.001f, 0.5f, {} },
        { "03", "object number", 1, 128, 1, 1, {} },
        { "04", "layer num", 1, 12, 1, 1, {} },
        { "05", "layer level", -84, 12, 0.01f, 0, {} },
        { "06", "layer on", 0, 1, 1, 1, {} },
        { "07", "width", 0, 2, 0.001f, 1, {} },
        { "08", "render mode", 0, 2, 1, 0, { "min delay", "full delay", "no delay" } },
        { "09", "reverb level", -84, 12, 0.01f, -84, {} },
        { "10", "reverb on", 0, 1, 1, 1, {} },
        { "11", "curve pos", 0, 1, 0.001f, 0, {} },
        { "12", "osc on", 0, 1, 1, 1, {} },
        { "13", "space", 0, 4, 1, 0, { "none", "space 1", "space 2", "space 3", "space 4" } },
        { "14", "pair on", 0, 1, 1, 0, {} },
        { "15", "spread", 0, 2, 0.001f, 1, {} },
        { "16", "coordinate", 0, 1, 1, 0, { "cartesian", "spherical" } },
        { "17", "master level", -84, 12, 0.01f, -84, {} },
        { "18", "master on", 0, 1, 1, 0, {} },
        { "19", "snapshot rewrite", 0, 1, 1, 0, {} },
        { "20", "snapshot number", 1, 1024, 0.1f, 1, {} },
        { "21", "x2", 0, 1, 0.001f, 0.5f, {} },
        { "22", "y2", 0, 1, 0.001f, 0.5f, {} },
        { "23", "z2", 0, 1, 0.001f, 0.5f, {} },
    };

    // Row i is compared with parameter i, so the table order must match the registration order.
    CPlugin plugin;
    ASSERT_EQ (plugin.getParameters().size(), 24);

    for (int i = 0; i < 24; ++i)
    {
        const auto& row = rows[i];
        auto& p = param (plugin, i);
        SCOPED_TRACE (row.name);

        EXPECT_EQ (p.getParameterID(), juce::String (row.id));
        EXPECT_EQ (p.getName (100), juce::String (row.name));
        EXPECT_EQ (p.getParameterIndex(), i);
        EXPECT_TRUE (p.isAutomatable());
        EXPECT_FALSE (p.isMetaParameter());
        EXPECT_TRUE (p.getLabel().isEmpty());

        const auto& range = p.getNormalisableRange();
        EXPECT_EQ (range.start, row.start);
        EXPECT_EQ (range.end, row.end);
        EXPECT_FLOAT_EQ (range.interval, row.interval);
        // The normalised value is converted back to the parameter's range. The object number
        // therefore reads 1, not its normalised 0.
        EXPECT_FLOAT_EQ (p.convertFrom0to1 (p.getValue()), row.value);

        // Only choice parameters carry a choice list. Every other row must leave its list empty,
        // so a parameter with the wrong kind fails either way.
        if (auto* choice = dynamic_cast<CAudioParameterChoice*> (&p))
            EXPECT_EQ (choice->choices, row.choices);
        else
            EXPECT_TRUE (row.choices.isEmpty());
    }

    // The host's default for the object number is the start of its range.
    EXPECT_EQ (param (plugin, 3).getDefaultValue(), 0.0f);
    // The object number reports 2047 steps, although a range of 1 to 128 by 1 alone would give
    // 128.
    EXPECT_EQ (plugin.m_paramObjectNumber->getNumSteps(), 2047);
    // Render mode has three choices, so it has three steps.
    EXPECT_EQ (param (plugin, 8).getNumSteps(), 3);
}

TEST (PluginInstance, StartsWithItsDocumentedState)
{
    CPlugin plugin;
    EXPECT_TRUE (plugin.m_oscOn.load());
    // The fresh tempo is 121, which differs from the 120 that processBlock falls back to when the
    // host gives no usable tempo.
    EXPECT_FLOAT_EQ (plugin.m_tempo.load(), 121.0f);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 1);
    EXPECT_EQ (static_cast<DataChangeSource> (plugin.m_changeSource), DataChangeSource::Processor);
    EXPECT_EQ (plugin.getName(), juce::String ("Quorvane-v2"));

    // The number it took is announced to the window only.
    settle (plugin.m_messageHandler);
    // After settling, the only trace of construction is an ObjectNumber change stamped Remote.
    EXPECT_EQ (pendingSource (plugin.m_messageHandler, T::ObjectNumber), DataChangeSource::Remote);
}

// Every host-automatable index except master level must post its change type stamped Processor.
// Master level is left out because its first three notifications post nothing, which is tested
// below.
TEST (ParameterListener, HostAutomationPostsEachIndexTypeFromTheHost)
{
    struct Row
    {
        int index;
        T type;
        // Each value differs from the parameter's default, so an "on a change" rule still sees a
        // change.
        float to; // normalised, a change from the default
    };
    const Row rows[] = {
        { 0, T::Position, 0.6f },
        { 1, T::Position, 0.6f },
        { 2, T::Position, 0.6f },
        { 3, T::ObjectNumber, 0.5f },
        { 4, T::LayerNumber, 0.5f },
        { 5, T::LayerLevel, 0.5f },
        { 6, T::LayerOn, 0.0f },
        { 7, T::Width, 0.2f },
        { 8, T::RenderMode, 1.0f },
        { 9, T::ReverbLevel, 0.5f },
        { 10, T::ReverbOn, 0.0f },
        { 11, T::CurvePosition, 0.5f },
        { 12, T::OscOn, 0.0f },
        { 13, T::Space, 1.0f },
        { 14, T::PairOn, 1.0f },
        { 15, T::Spread, 0.1f },
        { 16, T::Coordinate, 1.0f },
        { 18, T::MasterOn, 1.0f },
        { 19, T::SnapshotRewrite, 1.0f },
        { 20, T::SnapshotNumber, 0.5f },
        { 21, T::Position2, 0.6f },
        { 22, T::Position2, 0.6f },
        { 23, T::Position2, 0.6f },
    };

    for (const auto& row : rows)
    {
        // A fresh instance per row, so that values and posts from one row cannot leak into the
        // next.
        CPlugin plugin;
        auto& hub = plugin.m_messageHandler;
        // Removes what construction posted. Without this, the ObjectNumber row would already see a
        // change, although one stamped Remote.
        drain (hub);

        automate (plugin, row.index, row.to);
        settle (hub);
        EXPECT_EQ (pendingSource (hub, row.type), DataChangeSource::Processor) << "index " << row.index;
    }
}

// Writes a parameter's own current value back to it. This separates types that post on every
// notification from those that post only on a change.
TEST (ParameterListener, RepeatedValuesPostOnlyWhereTheRuleIsAlways)
{
    struct Row
    {
        int index;
        T type;
        bool posts;
    };
    // The same value again: "always" rows post, "on a change" rows do not.
    const Row rows[] = {
        { 0, T::Position, false },
        { 3, T::ObjectNumber, true },
        { 6, T::LayerOn, true },
        { 10, T::ReverbOn, true },
        { 8, T::RenderMode, false },
        { 14, T::PairOn, false },
        { 16, T::Coordinate, false },
        { 20, T::SnapshotNumber, false },
    };

    for (const auto& row : rows)
    {
        CPlugin plugin;
        auto& hub = plugin.m_messageHandler;
        // The current normalised value is read, so the automation sends exactly the value already
        // held.
        const float now = plugin.getParameters()[row.index]->getValue();
        drain (hub);

        automate (plugin, row.index, now);
        settle (hub);
        EXPECT_EQ (pendingSource (hub, row.type).has_value(), row.posts) << "index " << row.index;
    }
}

// The first three master level notifications of an instance post nothing, even though all three
// values differ. The suppression counts notifications, not values.
TEST (ParameterListener, FirstThreeMasterLevelNotificationsPostNothing)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    drain (hub);

    automate (plugin, 17, 0.5f);
    automate (plugin, 17, 0.6f);
    automate (plugin, 17, 0.7f);
    settle (hub);
    EXPECT_FALSE (pendingSource (hub, T::MasterLevel).has_value());

    automate (plugin, 17, 0.8f);
    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::MasterLevel), DataChangeSource::Processor);

    // Tested on the notified value: a step finer than 0.01 dB still counts.
    drain (hub);
    // 0.00001 normalised is 0.00096 dB over the 96 dB range. That is below the 0.01 dB interval,
    // yet it still posts because the listener compares the notified value.
    automate (plugin, 17, 0.8f + 0.00001f);
    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::MasterLevel), DataChangeSource::Processor);
}

// Osc on is set to 0 first. Then 0.3 is automated, which the parameter still stores as 0, yet the
// listener posts because it looks at the 0.3 it was notified with.
TEST (ParameterListener, OscOnIsTestedOnTheNotifiedValue)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    // Sets osc on to 0 with the Processor stamp so that the later automation is a change from a
    // known value.
    plugin.SetParameterValue (DataChangeSource::Processor, I::OscOn, 0.0f);
    drain (hub);

    automate (plugin, 12, 0.3f);
    EXPECT_EQ (plugin.m_paramOscOn->get(), 0.0f);
    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::OscOn), DataChangeSource::Processor);
}

// The setter converts a value to match each parameter's kind, records the caller's source, and
// writes nothing for keys that have no host parameter.
TEST (PluginSetter, WritesByKindWithItsSourceAndIgnoresTableOnlyKeys)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    drain (hub);

    // 0.7 for an on/off parameter is stored as 0.
    plugin.SetParameterValue (DataChangeSource::Editor, I::LayerOn, 0.7f);
    EXPECT_EQ (plugin.m_paramLayerOn->get(), 0);
    // For a choice, 2.9 becomes index 2: the fraction is dropped, not rounded.
    plugin.SetParameterValue (DataChangeSource::Remote, I::Space, 2.9f);
    EXPECT_EQ (plugin.m_paramSpace->getIndex(), 2);
    plugin.SetParameterValue (DataChangeSource::Editor, I::Width, 1.5f);
    EXPECT_FLOAT_EQ (plugin.m_paramWidth->get(), 1.5f);

    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::LayerOn), DataChangeSource::Editor);
    EXPECT_EQ (pendingSource (hub, T::Space), DataChangeSource::Remote);
    EXPECT_EQ (pendingSource (hub, T::Width), DataChangeSource::Editor);

    drain (hub);
    // These keys have no host parameter. Setting them must post no type at all and must leave the
    // stored source at Processor.
    for (const auto index : { I::Unassigned, I::A, I::Ball, I::XReset })
        plugin.SetParameterValue (DataChangeSource::Remote, index, 1.0f);
    settle (hub);
    for (int t = 0; t < kNumDataChangeTypes; ++t)
        EXPECT_FALSE (hub.isParameterChanged (DataChangeSource::Editor, static_cast<T> (t))) << t;
    EXPECT_EQ (static_cast<DataChangeSource> (plugin.m_changeSource), DataChangeSource::Processor);
}

// A source set on one thread must not stamp a notification that arrives on another thread.
TEST (PluginSetter, AnotherThreadsNotificationIsStampedFromTheHost)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    drain (hub);

    // This thread is in the middle of an engine write; meanwhile the host automates x on
    // another thread. That change must still reach the engine.
    plugin.m_changeSource = DataChangeSource::Remote;
    std::thread host ([&] { automate (plugin, 0, 0.9f); });
    // Joined before checking, so the host thread's notification has been handled completely.
    host.join();
    EXPECT_EQ (static_cast<DataChangeSource> (plugin.m_changeSource), DataChangeSource::Remote);
    // A write on the marked thread is stamped with that thread's Remote source, unlike the write
    // from the host thread.
    plugin.m_paramWidth->SetParameterValue (0.3f);
    // Restores the resting source, as a write that finishes normally would.
    plugin.m_changeSource = DataChangeSource::Processor;

    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::Position), DataChangeSource::Processor);
    EXPECT_EQ (pendingSource (hub, T::Width), DataChangeSource::Remote);
}

// Even if the write throws partway, the stored source must go back to Processor.
TEST (PluginSetter, AWriteThatThrowsLeavesNoSourceBehind)
{
    // Something the host notifies during the write throws out of it.
    struct ThrowingListener final : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override { throw std::runtime_error ("listener"); }
        void parameterGestureChanged (int, bool) override {}
    } throwing;

    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    drain (hub);

    plugin.m_paramWidth->addListener (&throwing);
    EXPECT_THROW (plugin.SetParameterValue (DataChangeSource::Remote, I::Width, 0.3f), std::runtime_error);
    // Removed before the automation below, which would otherwise throw from the same listener.
    plugin.m_paramWidth->removeListener (&throwing);
    EXPECT_EQ (static_cast<DataChangeSource> (plugin.m_changeSource), DataChangeSource::Processor);

    // Host automation later on this thread is still the host's, so it reaches the engine link.
    drain (hub);
    automate (plugin, static_cast<int> (I::Width), 0.9f);
    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::Width), DataChangeSource::Processor);
}

// Note-ons with a non-zero velocity set the snapshot number to their note. Every MIDI event must
// leave the block unchanged in position and bytes.
TEST (PluginAudio, NoteOnsSetTheSnapshotNumberAndEveryEventPassesThrough)
{
    struct Case
    {
        const char* what;
        std::vector<juce::MidiMessage> events;
        float snapshot; // expected afterwards, from 1
    };
    // Arbitrary payload. Only its passage through the block matters.
    const uint8_t sysex[] = { 0x7D, 0x01, 0x02 };
    // Velocity 0 counts as a note-off, and note 0 leaves the snapshot at 1. With two note-ons the
    // later one wins, so notes 5 then 7 end at 7.
    const std::vector<Case> cases = {
        { "note-on channel 10", { juce::MidiMessage::noteOn (10, 60, (juce::uint8) 100) }, 60.0f },
        { "velocity 0", { juce::MidiMessage (0x90, 60, 0) }, 1.0f },
        { "note-off", { juce::MidiMessage::noteOff (1, 60) }, 1.0f },
        { "controller", { juce::MidiMessage::controllerEvent (1, 7, 100) }, 1.0f },
        { "sysex", { juce::MidiMessage::createSysExMessage (sysex, 3) }, 1.0f },
        { "note 0", { juce::MidiMessage::noteOn (1, 0, (juce::uint8) 1) }, 1.0f },
        { "two notes", { juce::MidiMessage::noteOn (1, 5, (juce::uint8) 90), juce::MidiMessage::noteOn (2, 7, (juce::uint8) 90) }, 7.0f },
    };

    for (const auto& c : cases)
    {
        CPlugin plugin;
        juce::AudioBuffer<float> audio (2, 64);
        juce::MidiBuffer midi;
        int position = 3;
        for (const auto& e : c.events)
            midi.addEvent (e, position += 5);
        // A copy made before processing, used to check that processBlock removed, added and
        // altered nothing.
        const juce::MidiBuffer original (midi);

        plugin.processBlock (audio, midi);
        EXPECT_FLOAT_EQ (plugin.m_paramSnapshotNumber->get(), c.snapshot) << c.what;

        ASSERT_EQ (midi.getNumEvents(), original.getNumEvents()) << c.what;
        auto a = midi.begin();
        for (const auto m : original)
        {
            const auto b = *a;
            EXPECT_EQ (b.samplePosition, m.samplePosition) << c.what;
            // Compares the raw bytes of each event, so a message that was rewritten fails even if
            // it keeps its position.
            EXPECT_EQ (juce::MemoryBlock (b.data, (size_t) b.numBytes), juce::MemoryBlock (m.data, (size_t) m.numBytes)) << c.what;
            ++a;
        }
    }
}

// The second identical block changes nothing, because the snapshot already holds 60, so nothing is
// posted.
TEST (PluginAudio, NoteOnPostsTheSnapshotFromTheHostOnlyWhenItChanges)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;
    drain (hub);

    juce::AudioBuffer<float> audio (2, 32);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (10, 60, (juce::uint8) 100), 0);
    plugin.processBlock (audio, midi);
    settle (hub);
    EXPECT_EQ (pendingSource (hub, T::SnapshotNumber), DataChangeSource::Processor);

    drain (hub);
    plugin.processBlock (audio, midi);
    settle (hub);
    EXPECT_FALSE (pendingSource (hub, T::SnapshotNumber).has_value());
}

// The tempo is taken from the host when it gives one. Both no bpm and a bpm of 0 fall back to 120.
TEST (PluginAudio, RecordsTheHostTempoOr120)
{
    CPlugin plugin;
    EXPECT_FLOAT_EQ (processWithTempo (plugin, 98.5), 98.5f);
    EXPECT_FLOAT_EQ (processWithTempo (plugin, std::nullopt), 120.0f);
    EXPECT_FLOAT_EQ (processWithTempo (plugin, 0.0), 120.0f);

    juce::AudioBuffer<float> audio (2, 32);
    juce::MidiBuffer midi;
    // With no play head at all, the tempo is also written as 120.
    plugin.processBlock (audio, midi); // no play head at all
    EXPECT_FLOAT_EQ (plugin.m_tempo.load(), 120.0f);
}

// A layout is accepted only when the main input and output sets are equal, including the case
// where both buses are absent.
TEST (PluginLayouts, AcceptsExactlyEqualMainInputAndOutput)
{
    using CS = juce::AudioChannelSet;
    struct Case
    {
        std::optional<CS> in, out;
        bool accepted;
    };
    const Case cases[] = {
        { CS::stereo(), CS::stereo(), true },
        { CS::mono(), CS::mono(), true },
        { CS::mono(), CS::stereo(), false },
        { CS::stereo(), CS::mono(), false },
        { std::nullopt, std::nullopt, true },
        { std::nullopt, CS::stereo(), false },
    };

    CPlugin plugin;
    for (const auto& c : cases)
    {
        // A fresh layout for each case, so no bus carries over from the case before.
        juce::AudioProcessor::BusesLayout layout;
        if (c.in)
            layout.inputBuses.add (*c.in);
        if (c.out)
            layout.outputBuses.add (*c.out);
        EXPECT_EQ (plugin.isBusesLayoutSupported (layout), c.accepted);
    }
}

// Opening the window, renaming the program and updating track properties each post an ObjectNumber
// change stamped Processor.
TEST (PluginHostCalls, WindowProgramNameAndTrackPropertiesAskForTheObjectAgain)
{
    CPlugin plugin;
    auto& hub = plugin.m_messageHandler;

    const std::vector<std::function<void()>> calls = {
        [&] { std::unique_ptr<juce::AudioProcessorEditor> (plugin.createEditor()); },
        [&] { plugin.changeProgramName (0, "anything"); },
        [&] { plugin.updateTrackProperties ({}); },
    };

    for (const auto& call : calls)
    {
        // Drained before each call, so each post belongs to that call alone.
        drain (hub);
        call();
        settle (hub);
        EXPECT_EQ (pendingSource (hub, T::ObjectNumber), DataChangeSource::Processor);
    }

    EXPECT_EQ (plugin.getNumPrograms(), 1);
    EXPECT_EQ (plugin.getCurrentProgram(), 0);
    // Any index returns an empty name, even 5 with only one program.
    EXPECT_TRUE (plugin.getProgramName (5).isEmpty());
    EXPECT_TRUE (plugin.acceptsMidi());
    EXPECT_FALSE (plugin.producesMidi());
    EXPECT_EQ (plugin.getTailLengthSeconds(), 0.0);
}

// Turning pairing off, whether by host automation or by an engine reply, must give the grab back
// to the first ball and send the first position again. It must do this only when the second ball
// was grabbed.
TEST (PluginInstance, PairOffGivesTheFirstBallBackFromTheHostOrTheEngine)
{
    // The window's own pair switch is covered with the window.
    CController::UseManualTicks (true);
    {
        // The scope ends before manual ticks are switched off, so the instance is destroyed while
        // they are still on.
        CPlugin plugin; // the first instance: object 1
        hostActivates (plugin);
        auto& hub = plugin.m_messageHandler;
        // Turns pairing on from the host, marks the given ball as grabbed and drains the handler,
        // so the later checks see only what turning pairing off causes.
        const auto pairOnWithSecondGrabbed = [&] (int grabbed) {
            automate (plugin, static_cast<int> (I::PairOn), 1.0f);
            plugin.m_grabbedBall = grabbed;
            drain (hub);
        };

        const std::vector<std::pair<const char*, std::function<void()>>> pairOff = {
            { "host", [&] { automate (plugin, static_cast<int> (I::PairOn), 0.0f); } },
            { "engine", [&] {
                 // An engine reply carrying 0, delivered straight to the controller singleton.
                 juce::OSCMessage reply { juce::OSCAddressPattern ("/qv/plugin/obj/pair/on/1"), juce::OSCArgument (0) };
                 CController::GetInstanceWithoutCreating()->oscMessageReceived (reply);
             } },
        };

        for (const auto& [who, turnOff] : pairOff)
        {
            SCOPED_TRACE (who);
            pairOnWithSecondGrabbed (2);
            turnOff();
            EXPECT_EQ (plugin.m_paramPairOn->get(), 0);
            EXPECT_EQ (plugin.m_grabbedBall.load(), 1);
            settle (hub);
            EXPECT_EQ (pendingSource (hub, T::Position), DataChangeSource::Processor) << "the first position goes to the engine again";

            // With the first ball grabbed already there is nothing to give back.
            pairOnWithSecondGrabbed (1);
            turnOff();
            settle (hub);
            // With the first ball already grabbed, turning pairing off posts no position for the
            // Remote query.
            EXPECT_FALSE (hub.isParameterChanged (DataChangeSource::Remote, T::Position));
        }
    }
    CController::UseManualTicks (false);
}

//==============================================================================
namespace
{
// Builds a state chunk in the same layout that getStateInformation writes. JUCE's writeInt is
// little-endian. Passing terminate false leaves out the zero after the address, so a chunk can end
// inside it.
juce::MemoryBlock chunk (int32_t version, const std::string& address, std::vector<int32_t> ints, bool terminate = true)
{
    juce::MemoryOutputStream out;
    out.writeInt (version);
    out.write (address.data(), address.size());
    if (terminate)
        out.writeByte (0);
    for (const auto v : ints)
        out.writeInt (v);
    return out.getMemoryBlock();
}

void load (CPlugin& p, const juce::MemoryBlock& block)
{
    // Loads the chunk through the host's entry point.
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Keeps the controller on manual ticks during each test. TearDown destroys the instance before
// turning manual ticks off again.
class SavedState : public ::testing::Test
{
protected:
    void SetUp() override { CController::UseManualTicks (true); }
    void TearDown() override
    {
        plugin.reset();
        CController::UseManualTicks (false);
    }

    std::unique_ptr<CPlugin> plugin = std::make_unique<CPlugin>();
    // Assumes a controller exists, which holds while the fixture's instance lives.
    CController& link() { return *CController::GetInstanceWithoutCreating(); }
};
} // namespace

// 30 bytes: a 4-byte version, the address with its zero terminator, then four 4-byte integers.
TEST_F (SavedState, FreshInstanceWritesTheThirtyByteChunk)
{
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    // Grouped as the chunk helper writes it. The integers are object number, osc on, layer and
    // coordinate, in the order the next test pairs them.
    const uint8_t expected[] = { 0x00, 0x00, 0x01, 0x00, //
                                 0x31,
                                 0x32,
                                 0x37,
                                 0x2E,
                                 0x30,
                                 0x2E,
                                 0x30,
                                 0x2E,
                                 0x31,
                                 0x00, //
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00 };
    EXPECT_EQ (state, juce::MemoryBlock (expected, sizeof (expected)));
}

// Each case is saved and compared with its golden bytes. The same bytes are then loaded into an
// instance that holds the other case's values.
TEST_F (SavedState, EachFieldHasItsOwnPlaceOnSaveAndLoad)
{
    // No two fields alike in the first chunk, and the switches the other way round in the
    // second, so that a field written or read in another's place shows.
    struct Case
    {
        int objectNumber, oscOn, layer, coordinate;
        std::vector<uint8_t> bytes;
    };
    // The version and address, the same as a fresh instance writes them.
    const std::vector<uint8_t> head = { 0x00, 0x00, 0x01, 0x00, 0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31, 0x00 };
    const Case cases[] = {
        { 3, 1, 5, 0, { 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        { 4, 0, 7, 1, { 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00 } },
    };

    const auto set = [this] (const Case& c) {
        plugin->m_paramObjectNumber->SetParameterValue ((float) c.objectNumber);
        plugin->SetParameterValue (DataChangeSource::Editor, I::OscOn, (float) c.oscOn);
        // The cached flag is set next to the parameter, because the load half of the test checks
        // both.
        plugin->m_oscOn = c.oscOn == 1;
        plugin->SetParameterValue (DataChangeSource::Editor, I::LayerNum, (float) c.layer);
        plugin->SetParameterValue (DataChangeSource::Editor, I::Coordinate, (float) c.coordinate);
    };

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        auto golden = head;
        golden.insert (golden.end(), c.bytes.begin(), c.bytes.end());

        set (c);
        juce::MemoryBlock saved;
        plugin->getStateInformation (saved);
        EXPECT_EQ (saved, juce::MemoryBlock (golden.data(), golden.size())) << "save, case " << i;

        // Into an instance that holds the other case's values.
        set (cases[1 - i]);
        load (*plugin, juce::MemoryBlock (golden.data(), golden.size()));
        EXPECT_EQ (truncateToInt (plugin->m_paramObjectNumber->get()), c.objectNumber) << "load, case " << i;
        EXPECT_EQ (plugin->m_oscOn.load(), c.oscOn == 1) << "load, case " << i;
        EXPECT_EQ (truncateToInt (plugin->m_paramOscOn->get()), c.oscOn) << "load, case " << i;
        EXPECT_EQ (truncateToInt (plugin->m_paramLayerNum->get()), c.layer) << "load, case " << i;
        EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), c.coordinate) << "load, case " << i;
    }
}

// Loading a saved state whose object number differs from the current one clears what was sent,
// drops the pending state request, and posts only the object number.
TEST_F (SavedState, LoadingAnotherObjectNumberAsksTheEngineAfresh)
{
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    plugin->m_paramObjectNumber->SetParameterValue (3.0f);
    // A record and a request left over from object 3. The load must clear both.
    plugin->m_sentLastTick = { T::Width };
    plugin->m_stateRequested = true;
    drain (plugin->m_messageHandler);

    load (*plugin, state);
    EXPECT_EQ (truncateToInt (plugin->m_paramObjectNumber->get()), 1);
    EXPECT_TRUE (plugin->m_sentLastTick.empty());
    EXPECT_FALSE (plugin->m_stateRequested.load());
    settle (plugin->m_messageHandler);
    EXPECT_EQ (pendingSource (plugin->m_messageHandler, T::ObjectNumber), DataChangeSource::Processor);
    // Layer and coordinate are the same in the saved state and the instance, so neither is posted.
    EXPECT_FALSE (pendingSource (plugin->m_messageHandler, T::LayerNumber).has_value());
    EXPECT_FALSE (pendingSource (plugin->m_messageHandler, T::Coordinate).has_value());
}

// Loading changes every field, but no gesture may be opened during the load. A later change from
// the window must still open and close one.
TEST_F (SavedState, ALoadOnTheMessageThreadOpensNoGestureAndLaterChangesDo)
{
    // A host with the window attached loads on the message thread. JUCE's wrapper drops every
    // gesture the loading thread begins, so none may open there: its end would come alone.
    plugin->prepareToPlay (48000.0, 512);
    const auto tick = [this] (int n) {
        for (int i = 0; i < n; ++i)
            link().timerCallback();
    };
    // Lets the controller pass its quiet period before the load starts.
    tick (CController::kQuietTicks);

    std::vector<std::unique_ptr<GestureRecorder>> host;
    // Recorders in field order, so index 2 belongs to the layer number.
    for (juce::AudioProcessorParameter* p : { (juce::AudioProcessorParameter*) plugin->m_paramObjectNumber, (juce::AudioProcessorParameter*) plugin->m_paramOscOn, (juce::AudioProcessorParameter*) plugin->m_paramLayerNum, (juce::AudioProcessorParameter*) plugin->m_paramCoordinate })
        host.push_back (std::make_unique<GestureRecorder> (*p));

    // Every value differs from a fresh instance, so each recorder should see exactly one value
    // change.
    load (*plugin, chunk (65536, "127.0.0.1", { 5, 0, 3, 1 }));
    // Twice the idle period, so a gesture that would close late has had time to appear.
    tick (2 * kGestureTicksIdle);
    for (const auto& h : host)
    {
        EXPECT_EQ (h->values, 1) << "the load changed every field";
        EXPECT_EQ (h->begins + h->ends, 0) << "a gesture in the load";
    }

    plugin->SetParameterValue (DataChangeSource::Editor, I::LayerNum, 4.0f);
    // One idle period is enough for the window's change to open and close its gesture.
    tick (kGestureTicksIdle);
    EXPECT_EQ (host[2]->begins, 1);
    EXPECT_EQ (host[2]->ends, 1);
}

// Loading osc off must set both the cached flag and the parameter. The controller's ticks
// afterwards must not turn it back on.
TEST_F (SavedState, OscOffIsKeptInTheCacheAndTheParameter)
{
    drain (plugin->m_messageHandler);
    load (*plugin, chunk (65536, "127.0.0.1", { 1, 0, 1, 0 }));
    EXPECT_FALSE (plugin->m_oscOn.load());
    EXPECT_EQ (plugin->m_paramOscOn->get(), 0.0f);
    settle (plugin->m_messageHandler);
    EXPECT_EQ (pendingSource (plugin->m_messageHandler, T::OscOn), DataChangeSource::Processor);

    // One tick past the quiet period, so that anything the controller does after going quiet has
    // run.
    for (int i = 0; i < CController::kQuietTicks + 1; ++i)
        link().timerCallback();
    EXPECT_FALSE (plugin->m_oscOn.load());
}

// The record of what was sent is cleared only when the loaded osc on differs from the current one:
// on to off, then off to on. Off to off keeps the record.
TEST_F (SavedState, OnlyAChangeOfOscOnClearsTheRecordOfWhatWasSent)
{
    // The object number stays 1 throughout: only osc on can clear the record.
    plugin->m_sentLastTick = { T::Width };
    load (*plugin, chunk (65536, "127.0.0.1", { 1, 0, 1, 0 }));
    EXPECT_TRUE (plugin->m_sentLastTick.empty()) << "osc on went off";

    plugin->m_sentLastTick = { T::Width };
    load (*plugin, chunk (65536, "127.0.0.1", { 1, 0, 1, 0 }));
    EXPECT_EQ (plugin->m_sentLastTick, std::set<T> { T::Width }) << "osc on stayed off";

    load (*plugin, chunk (65536, "127.0.0.1", { 1, 1, 1, 0 }));
    EXPECT_TRUE (plugin->m_sentLastTick.empty()) << "osc on went on";
}

// A stored address replaces the link's target only while the link still points at its default. The
// first load applies it and posts IpAddress, and the second load cannot move it again.
TEST_F (SavedState, StoredAddressAppliesOnlyWhileTheDefaultIsTargeted)
{
    drain (plugin->m_messageHandler);
    load (*plugin, chunk (65536, "10.0.0.7", { 1, 1, 1, 1 }));
    EXPECT_EQ (link().GetIpAddress(), juce::String ("10.0.0.7"));
    settle (plugin->m_messageHandler);
    EXPECT_EQ (pendingSource (plugin->m_messageHandler, T::IpAddress), DataChangeSource::Processor);
    // The integers are applied along with the address, so coordinate 1 arrives.
    EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), 1);

    // An address set by discovery, the user or an earlier load stays.
    load (*plugin, chunk (65536, "10.0.0.8", { 1, 1, 1, 1 }));
    EXPECT_EQ (link().GetIpAddress(), juce::String ("10.0.0.7"));
}

// A fresh instance per case. The address applies only if a whole dotted four-number unicast
// address with its terminator was read. The version value does not matter, and the integers may be
// missing.
TEST_F (SavedState, OnlyACompleteDottedAddressRetargetsTheLink)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        bool applied;
    };
    const std::vector<Case> cases = {
        { "empty chunk", {}, false },
        { "version only", chunk (65536, "", {}, false), false },
        { "empty address", chunk (65536, "", { 1, 1, 1, 0 }), false },
        { "IPv6", chunk (65536, "::1", { 1, 1, 1, 0 }), false },
        { "out of range", chunk (65536, "300.1.1.1", { 1, 1, 1, 0 }), false },
        { "leading zeros", chunk (65536, "192.168.001.20", { 1, 1, 1, 0 }), false },
        { "three numbers", chunk (65536, "192.168.1", { 1, 1, 1, 0 }), false },
        { "no address at all", chunk (65536, "0.0.0.0", { 1, 1, 1, 0 }), false },
        { "broadcast", chunk (65536, "255.255.255.255", { 1, 1, 1, 0 }), false },
        { "multicast", chunk (65536, "224.0.0.251", { 1, 1, 1, 0 }), false },
        { "cut inside the address", chunk (65536, "10.0.0.9", {}, false), false },
        { "another version", chunk (7, "10.0.0.9", { 1, 1, 1, 0 }), true },
        { "no integers", chunk (65536, "10.0.0.9", {}), true },
    };

    for (const auto& c : cases)
    {
        // The old instance is destroyed before the new one is built, so two instances never exist
        // together.
        plugin.reset();
        plugin = std::make_unique<CPlugin>();
        load (*plugin, c.block);
        EXPECT_EQ (link().GetIpAddress(), juce::String (c.applied ? "10.0.0.9" : "127.0.0.1")) << c.what;
    }
}

// Integers missing from the chunk are read as 0, and each value is limited to its parameter's
// range when it is written.
TEST_F (SavedState, MissingIntegersReadAsZeroAndAreLimitedByTheParameters)
{
    plugin->m_paramObjectNumber->SetParameterValue (5.0f);
    plugin->m_paramLayerNum->SetParameterValue (4.0f);
    load (*plugin, {});
    // 0 lies below the object number's start, so it becomes 1. The layer likewise ends at 1.
    EXPECT_EQ (truncateToInt (plugin->m_paramObjectNumber->get()), 1);
    EXPECT_FALSE (plugin->m_oscOn.load());
    EXPECT_EQ (truncateToInt (plugin->m_paramLayerNum->get()), 1);
    EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), 0);

    // 500 is limited to 128 and 99 to 12. A coordinate of 7 becomes the last index, 1. The low
    // byte of 0x100 is 0, so osc on reads off.
    load (*plugin, chunk (65536, "127.0.0.1", { 500, 0x100, 99, 7 }));
    EXPECT_EQ (truncateToInt (plugin->m_paramObjectNumber->get()), 128);
    EXPECT_FALSE (plugin->m_oscOn.load()) << "only the lowest byte of osc on counts";
    EXPECT_EQ (truncateToInt (plugin->m_paramLayerNum->get()), 12);
    EXPECT_EQ (plugin->m_paramCoordinate->getIndex(), 1);
}
