#include "PluginProcessor.h"

#include "Controller.h"
#include "PluginEditor.h"
#include "Version.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

namespace quorv
{
namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

enum class PostRule
{
    OnChange,
    Always,
    OnNotifiedChange // compared on the notified value, not the value the parameter kept
};

struct ListenerRow
{
    T type;
    PostRule rule;
};

// What the parameter listener posts for each host parameter, and when.
constexpr std::array<ListenerRow, kNumHostParameters> kListenerRows { {
    { T::Position, PostRule::OnChange },
    { T::Position, PostRule::OnChange },
    { T::Position, PostRule::OnChange },
    { T::ObjectNumber, PostRule::Always },
    { T::LayerNumber, PostRule::OnChange },
    { T::LayerLevel, PostRule::OnChange },
    { T::LayerOn, PostRule::Always },
    { T::Width, PostRule::OnChange },
    { T::RenderMode, PostRule::OnChange },
    { T::ReverbLevel, PostRule::OnChange },
    { T::ReverbOn, PostRule::Always },
    { T::CurvePosition, PostRule::OnChange },
    { T::OscOn, PostRule::OnNotifiedChange },
    { T::Space, PostRule::OnChange },
    { T::PairOn, PostRule::OnChange },
    { T::Spread, PostRule::OnChange },
    { T::Coordinate, PostRule::OnChange },
    { T::MasterLevel, PostRule::OnNotifiedChange },
    { T::MasterOn, PostRule::OnChange },
    { T::SnapshotRewrite, PostRule::OnChange },
    { T::SnapshotNumber, PostRule::OnChange },
    { T::Position2, PostRule::OnChange },
    { T::Position2, PostRule::OnChange },
    { T::Position2, PostRule::OnChange },
} };

// The host's first notifications of "master level" after an instance is created are not
// changes the engine should hear of.
constexpr int kIgnoredMasterLevelNotifications = 3;

// Per-thread record of the writes in progress, by owner. A thread writes one instance at a
// time, so a few slots are plenty; nothing here allocates, the audio thread reads it too.
struct WriteInProgress
{
    const ThreadChangeSource* owner = nullptr;
    DataChangeSource source = DataChangeSource::Processor;
};

thread_local std::array<WriteInProgress, 8> writesInProgress {};

bool changed (float current, float previous) noexcept
{
    return std::isnan (current) || current != previous;
}
} // namespace

ThreadChangeSource& ThreadChangeSource::operator= (DataChangeSource source) noexcept
{
    WriteInProgress* freeSlot = nullptr;
    for (auto& slot : writesInProgress)
    {
        if (slot.owner == this)
        {
            if (source == DataChangeSource::Processor)
                slot = {};
            else
                slot.source = source;
            return *this;
        }
        if (slot.owner == nullptr && freeSlot == nullptr)
            freeSlot = &slot;
    }

    if (source != DataChangeSource::Processor)
    {
        if (freeSlot == nullptr)
            freeSlot = &writesInProgress.back();
        *freeSlot = { this, source };
    }
    return *this;
}

ThreadChangeSource::operator DataChangeSource() const noexcept
{
    for (const auto& slot : writesInProgress)
        if (slot.owner == this)
            return slot.source;
    return DataChangeSource::Processor;
}

//==============================================================================
CPlugin::CPlugin()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // In index order: the position in the processor's list is the host index.
    m_paramX = addFloat ("00", "x", { 0.0f, 1.0f, 0.001f }, 0.5f);
    m_paramY = addFloat ("01", "y", { 0.0f, 1.0f, 0.001f }, 0.5f);
    m_paramZ = addFloat ("02", "z", { 0.0f, 1.0f, 0.001f }, 0.5f);
    // 0 lies below the range: the parameter holds it until registration gives the number.
    m_paramObjectNumber = addFloat ("03", "object number", { 1.0f, 128.0f, 1.0f }, 0.0f);
    m_paramLayerNum = addFloat ("04", "layer num", { 1.0f, 12.0f, 1.0f }, 1.0f);
    m_paramLayerLevel = addFloat ("05", "layer level", { -84.0f, 12.0f, 0.01f }, 0.0f);
    m_paramLayerOn = addInt ("06", "layer on", 1);
    m_paramWidth = addFloat ("07", "width", { 0.0f, 2.0f, 0.001f }, 1.0f);
    m_paramRenderMode = addChoice ("08", "render mode", { "min delay", "full delay", "no delay" });
    m_paramReverbLevel = addFloat ("09", "reverb level", { -84.0f, 12.0f, 0.01f }, -84.0f);
    m_paramReverbOn = addInt ("10", "reverb on", 1);
    m_paramCurvePos = addFloat ("11", "curve pos", { 0.0f, 1.0f, 0.001f }, 0.0f);
    m_paramOscOn = addFloat ("12", "osc on", { 0.0f, 1.0f, 1.0f }, 1.0f);
    m_paramSpace = addChoice ("13", "space", { "none", "space 1", "space 2", "space 3", "space 4" });
    m_paramPairOn = addInt ("14", "pair on", 0);
    m_paramSpread = addFloat ("15", "spread", { 0.0f, 2.0f, 0.001f }, 1.0f);
    m_paramCoordinate = addChoice ("16", "coordinate", { "cartesian", "spherical" });
    m_paramMasterLevel = addFloat ("17", "master level", { -84.0f, 12.0f, 0.01f }, -84.0f);
    m_paramMasterOn = addInt ("18", "master on", 0);
    m_paramSnapshotRewrite = addInt ("19", "snapshot rewrite", 0);
    m_paramSnapshotNumber = addFloat ("20", "snapshot number", { 1.0f, 1024.0f, 0.1f }, 1.0f);
    m_paramX2 = addFloat ("21", "x2", { 0.0f, 1.0f, 0.001f }, 0.5f);
    m_paramY2 = addFloat ("22", "y2", { 0.0f, 1.0f, 0.001f }, 0.5f);
    m_paramZ2 = addFloat ("23", "z2", { 0.0f, 1.0f, 0.001f }, 0.5f);

    m_oscOn = true;

    const int objectNumber = RegisterWithController();

    // Written as an engine change: the window shows the number, but nothing is sent for it;
    // the engine first hears of it through the instance's object-state request.
    SetParameterValue (DataChangeSource::Remote, I::ObjectNumber, static_cast<float> (objectNumber));
}

CPlugin::~CPlugin()
{
    // No reply or tick may still be writing into the instance once it is gone; a write already
    // in the host is waited for however long it takes.
    m_hostGate.close (HostGate::Wait::untilDone);
    UnregisterFromController();
}

template <typename Parameter>
Parameter* CPlugin::adoptParameter (std::unique_ptr<Parameter> parameter)
{
    // The kind is kept by index, so that the listener, which also runs on the audio thread,
    // never looks a parameter's class up.
    const auto index = static_cast<size_t> (getParameters().size());
    jassert (index < m_parameterKinds.size());
    if constexpr (std::is_same_v<Parameter, CAudioParameterFloat>)
        m_parameterKinds[index] = ParameterKind::Float;
    else if constexpr (std::is_same_v<Parameter, CAudioParameterInt>)
        m_parameterKinds[index] = ParameterKind::Int;
    else
    {
        static_assert (std::is_same_v<Parameter, CAudioParameterChoice>);
        m_parameterKinds[index] = ParameterKind::Choice;
    }

    auto* raw = parameter.get();
    raw->m_hostGate = &m_hostGate;
    raw->addListener (this);
    addParameter (parameter.release());
    return raw;
}

CAudioParameterFloat* CPlugin::addFloat (const char* id, const char* name, juce::NormalisableRange<float> range, float defaultValue)
{
    return adoptParameter (std::make_unique<CAudioParameterFloat> (id, name, range, defaultValue));
}

CAudioParameterInt* CPlugin::addInt (const char* id, const char* name, int defaultValue)
{
    return adoptParameter (std::make_unique<CAudioParameterInt> (id, name, 0, 1, defaultValue));
}

CAudioParameterChoice* CPlugin::addChoice (const char* id, const char* name, const juce::StringArray& choices)
{
    return adoptParameter (std::make_unique<CAudioParameterChoice> (id, name, choices, 0));
}

int CPlugin::RegisterWithController()
{
    return CController::Register (*this);
}

void CPlugin::UnregisterFromController()
{
    CController::Unregister (*this);
}

//==============================================================================
const juce::String CPlugin::getName() const
{
    return "Quorvane-v2";
}

// JUCE's VST3 wrapper calls these from the host's activation (setActive), which comes after
// the host has built its own side of the instance, and its deactivation (setActive or
// terminate), which comes before the host tears that side down. Without an editor on Linux,
// the engine's changes reach the host from the plug-in's own message thread, so they must stay
// within these two points.
void CPlugin::prepareToPlay (double, int)
{
    // What the engine said while the instance could not take it is asked for again.
    m_stateRequested = false;
    m_hostGate.open();
}

void CPlugin::releaseResources()
{
    // A value already on its way into the host is waited for, but only as long as a timed lock
    // would: a host that deactivates while holding the lock its performEdit waits for would
    // otherwise wait for ever. Then every gesture the host has open for the instance ends here,
    // on the host's own thread, before it tears its side down; but for that of a parameter with
    // a call still on its way on the message thread (the value the wait gave up on, or one the
    // window writes meanwhile), whose end would wait for that call in turn.
    m_hostGate.close (HostGate::Wait::bounded);
    for (auto* parameter : getParameters())
        CloseHostGesture (parameter);
}

void CPlugin::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midiMessages)
{
    float tempo = 0.0f;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            if (const auto bpm = position->getBpm())
                tempo = static_cast<float> (*bpm);

    // Relaxed: the tick reads the latest value on its own, nothing is published with it, and a
    // sequentially consistent store costs the block a locked instruction.
    m_tempo.store (tempo != 0.0f ? tempo : 120.0f, std::memory_order_relaxed);

    // Note-ons choose the snapshot. The events themselves are handed back as they came, so
    // the buffer is only read.
    //
    // A note-on that repeats the snapshot number takes no lock. One that changes it takes three,
    // in the order of docs/threads.md: the parameter's m_mutex, JUCE's listener lock of the
    // parameter, and the hub's queue lock for the post (JUCE's wrapper only stores the value on
    // this thread, and no gesture opens off the message thread). None of them is ever held
    // across a call into the host: m_mutex only for a value or a gesture step, the listener lock
    // while a change of this parameter posts (only the host and the note-ons change it), the
    // queue lock for one post or take-out, or the worker's pass over the queue (near 256 records
    // and what came since its last pass). The queue lock spins, and only after 1 to 2 s gives
    // up and drops the post.
    for (const auto metadata : midiMessages)
    {
        const auto* data = metadata.data;
        if (metadata.numBytes >= 3 && (data[0] & 0xF0) == 0x90 && data[2] != 0)
            m_paramSnapshotNumber->SetParameterValue (static_cast<float> (data[1]));
    }

    // The audio buffer is not touched: input and output share their channels.
}

double CPlugin::getTailLengthSeconds() const
{
    return 0.0;
}

bool CPlugin::acceptsMidi() const
{
    return true;
}

bool CPlugin::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* CPlugin::createEditor()
{
    auto* editor = new CPluginEditor (*this);
    // The window shows the instance afresh, and the engine is asked for the object's state.
    m_messageHandler.setParameterChanged (DataChangeSource::Processor, T::ObjectNumber);
    return editor;
}

bool CPlugin::hasEditor() const
{
    return true;
}

int CPlugin::getNumPrograms()
{
    return 1;
}

int CPlugin::getCurrentProgram()
{
    return 0;
}

void CPlugin::setCurrentProgram (int) {}

const juce::String CPlugin::getProgramName (int)
{
    return m_programName;
}

void CPlugin::changeProgramName (int, const juce::String&)
{
    m_messageHandler.setParameterChanged (DataChangeSource::Processor, T::ObjectNumber);
}

void CPlugin::updateTrackProperties (const TrackProperties&)
{
    m_messageHandler.setParameterChanged (DataChangeSource::Processor, T::ObjectNumber);
}

//==============================================================================
// The saved state: a little-endian chunk of the version, the engine address as UTF-8 with a
// zero byte, and four 32-bit integers: object number, osc on, layer number, coordinate mode.
// The engine keeps everything else and sends it back when asked after a load.
void CPlugin::getStateInformation (juce::MemoryBlock& destData)
{
    juce::MemoryOutputStream out (destData, true);
    out.writeInt (versionNumberFromText (kStateVersionText));
    out.writeString (CController::GetInstance()->GetIpAddress());
    out.writeInt (truncateToInt (m_paramObjectNumber->get()));
    out.writeInt (truncateToInt (m_paramOscOn->get()));
    out.writeInt (truncateToInt (m_paramLayerNum->get()));
    out.writeInt (m_paramCoordinate->getIndex());
}

void CPlugin::setStateInformation (const void* data, int sizeInBytes)
{
    // The fields' changes reach the host without gestures, wherever the host loads.
    const ScopedStateLoad load;
    m_stateRequested = false;

    const auto* bytes = static_cast<const uint8_t*> (data);
    const auto size = bytes != nullptr && sizeInBytes > 0 ? static_cast<size_t> (sizeInBytes) : size_t { 0 };
    size_t offset = 0;

    const auto readInt = [&]() -> int32_t {
        if (size - offset < 4)
        {
            offset = size;
            return 0; // a missing integer reads as 0
        }
        const auto value = static_cast<int32_t> (juce::ByteOrder::littleEndianInt (bytes + offset));
        offset += 4;
        return value;
    };

    readInt(); // the version is not compared with anything

    // The address runs to its zero byte, or to the end of the data when there is none.
    const auto* start = bytes + offset;
    const auto* zero = size > offset ? static_cast<const uint8_t*> (std::memchr (start, 0, size - offset)) : nullptr;
    const bool addressComplete = zero != nullptr;
    const auto length = addressComplete ? static_cast<size_t> (zero - start) : size - offset;
    const auto* text = reinterpret_cast<const char*> (start);
    const auto storedAddress = length > 0 && juce::CharPointer_UTF8::isValidString (text, static_cast<int> (length))
                                   ? juce::String::fromUTF8 (text, static_cast<int> (length))
                                   : juce::String();
    offset += addressComplete ? length + 1 : length;

    const int32_t storedObjectNumber = readInt();
    const bool storedOscOn = (readInt() & 0xFF) != 0;
    const int32_t storedLayer = readInt();
    const int32_t storedCoordinate = readInt();

    auto* controller = CController::GetInstance();

    ChangeObjectNumber (DataChangeSource::Processor, storedObjectNumber);
    ChangeOscOn (DataChangeSource::Processor, storedOscOn);

    // Only a complete address that an engine can have may retarget the link, and only while
    // nobody has set another one: an empty or cut address would leave it pointing nowhere for good.
    if (controller->GetIpAddress() == OSC_DEFAULT_IP && addressComplete && parseEngineAddress (storedAddress).has_value())
        controller->SetIpAddress (DataChangeSource::Processor, storedAddress);

    SetParameterValue (DataChangeSource::Processor, I::LayerNum, static_cast<float> (storedLayer));
    SetParameterValue (DataChangeSource::Processor, I::Coordinate, static_cast<float> (storedCoordinate));
}

void CPlugin::ChangeObjectNumber (DataChangeSource source, double number)
{
    if (number == truncateToInt (m_paramObjectNumber->get()))
        return;

    // Written at rest: the listener's post reaches the engine link, which asks the engine for
    // the new object's state.
    m_paramObjectNumber->SetParameterValue (static_cast<float> (juce::jlimit (1.0, 128.0, number)));
    if (auto* controller = CController::GetInstanceWithoutCreating())
        controller->ClearSentLastTick (*this);
    m_messageHandler.setParameterChanged (source, T::ObjectNumber);
}

void CPlugin::ChangeOscOn (DataChangeSource source, bool on)
{
    if (on != m_oscOn.load())
    {
        m_oscOn = on;
        if (auto* controller = CController::GetInstanceWithoutCreating())
            controller->ClearSentLastTick (*this);
        m_messageHandler.setParameterChanged (source, T::OscOn);
    }
    // Also into the parameter, from which the tick refreshes the cached flag.
    SetParameterValue (source, I::OscOn, on ? 1.0f : 0.0f);
}

bool CPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

//==============================================================================
void CPlugin::parameterValueChanged (int parameterIndex, float newValue)
{
    if (parameterIndex < 0 || parameterIndex >= kNumHostParameters)
        return;

    if (parameterIndex == static_cast<int> (I::MasterLevel))
    {
        auto& count = m_notificationCount[static_cast<size_t> (I::MasterLevel)];
        if (count.load() < kIgnoredMasterLevelNotifications)
        {
            ++count;
            return;
        }
    }

    const auto& row = kListenerRows[static_cast<size_t> (parameterIndex)];
    auto* parameter = getParameters()[parameterIndex];

    if (row.rule != PostRule::Always)
    {
        bool isChange = false;

        switch (m_parameterKinds[static_cast<size_t> (parameterIndex)])
        {
            case ParameterKind::Float:
            {
                auto* p = static_cast<CAudioParameterFloat*> (parameter);
                const float current = row.rule == PostRule::OnNotifiedChange
                                          ? p->getNormalisableRange().convertFrom0to1 (juce::jlimit (0.0f, 1.0f, newValue))
                                          : p->get();
                isChange = changed (current, p->m_previousValue.load());
                break;
            }
            case ParameterKind::Int:
            {
                auto* p = static_cast<CAudioParameterInt*> (parameter);
                isChange = p->get() != p->m_previousValue.load();
                break;
            }
            case ParameterKind::Choice:
            {
                auto* p = static_cast<CAudioParameterChoice*> (parameter);
                isChange = p->getIndex() != p->m_previousValue.load();
                break;
            }
        }

        if (! isChange)
            return;
    }

    m_messageHandler.setParameterChanged (m_changeSource, row.type);

    // Without the pair there is no second ball to hold: the first becomes the grabbed one
    // again, so that its position is sent and the window's sliders show and edit it. Pair goes
    // off from the window, the host or the engine alike, so this happens here.
    if (parameterIndex == static_cast<int> (I::PairOn) && m_paramPairOn->get() == 0)
    {
        int second = 2;
        if (m_grabbedBall.compare_exchange_strong (second, 1))
            m_messageHandler.setParameterChanged (DataChangeSource::Processor, T::Position);
    }
}

void CPlugin::parameterGestureChanged (int, bool) {}

void CPlugin::SetParameterValue (DataChangeSource source, AutomationParameterIndex index, float value)
{
    const ScopedChangeSource write (m_changeSource, source);

    const auto i = static_cast<int> (index);
    if (i >= 0 && i < kNumHostParameters)
    {
        auto* parameter = getParameters()[i];
        switch (m_parameterKinds[static_cast<size_t> (i)])
        {
            case ParameterKind::Float:
                static_cast<CAudioParameterFloat*> (parameter)->SetParameterValue (value);
                break;
            case ParameterKind::Int:
                static_cast<CAudioParameterInt*> (parameter)->SetParameterValue (truncateToInt (value));
                break;
            case ParameterKind::Choice:
                static_cast<CAudioParameterChoice*> (parameter)->SetParameterValue (value);
                break;
        }
    }
}
} // namespace quorv

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new quorv::CPlugin();
}
