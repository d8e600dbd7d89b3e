#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <set>

namespace quorv
{
// Where a change came from. The value is also the index of the change hub's pending set
// that the matching consumer reads: 0 and 1 the window, 2 the engine link.
enum class DataChangeSource : int32_t
{
    Editor = 0,
    Processor = 1,
    Remote = 2
};

inline constexpr int kNumDataChangeSources = 3;

// What changed.
enum class DataChangeType : int32_t
{
    GrabbedBall = 0,
    ProcessorList = 1,
    IpAddress = 2,
    OscPort = 3,
    OscRate = 4,
    ConnectionState = 5,
    ObjectNumber = 6,
    Reserved = 7,
    OscOn = 8,
    Position = 9,
    Position2 = 10,
    LayerLevel = 11,
    Width = 12,
    ReverbLevel = 13,
    CurvePosition = 14,
    SnapshotNumber = 15,
    LayerOn = 16,
    LayerNumber = 17,
    PairOn = 18,
    ReverbOn = 19,
    Space = 20,
    Spread = 21,
    Coordinate = 22,
    RenderMode = 23,
    MasterLevel = 24,
    MasterOn = 25,
    SnapshotRewrite = 26,
    Reset = 27
};

inline constexpr int kNumDataChangeTypes = 28;

// Read by the window's idle test.
inline const std::set<DataChangeType> OscConfig {
    DataChangeType::IpAddress,
    DataChangeType::OscRate,
    DataChangeType::ConnectionState
};

inline const std::set<DataChangeType> PluginInstanceConfig {
    DataChangeType::ObjectNumber,
    DataChangeType::Reserved,
    DataChangeType::OscOn
};

// Types 8 to 26: the send tick takes all of them out of the link's pending set once per
// active tick, sent or not.
inline const std::set<DataChangeType> AutomationParameters = [] {
    std::set<DataChangeType> types;
    for (int t = static_cast<int> (DataChangeType::OscOn); t <= static_cast<int> (DataChangeType::SnapshotRewrite); ++t)
        types.insert (static_cast<DataChangeType> (t));
    return types;
}();

// Kept with the other sets, though nothing reads it.
inline const std::set<DataChangeType> onDSPSnapshot {
    DataChangeType::Position,
    DataChangeType::Position2,
    DataChangeType::LayerLevel,
    DataChangeType::Width,
    DataChangeType::ReverbLevel,
    DataChangeType::CurvePosition,
    DataChangeType::LayerOn,
    DataChangeType::LayerNumber,
    DataChangeType::PairOn,
    DataChangeType::ReverbOn,
    DataChangeType::Space,
    DataChangeType::Coordinate,
    DataChangeType::RenderMode
};
// Keys of the parameter table. 0 to 23 are the host parameters in their order of creation
// (index in the host, and the number in the id text "00" to "23"); 24 to 50 exist only in
// the table.
enum class AutomationParameterIndex : int32_t
{
    X = 0,
    Y,
    Z,
    ObjectNumber,
    LayerNum,
    LayerLevel,
    LayerOn,
    Width,
    RenderMode,
    ReverbLevel,
    ReverbOn,
    CurvePos,
    OscOn,
    Space,
    PairOn,
    Spread,
    Coordinate,
    MasterLevel,
    MasterOn,
    SnapshotRewrite,
    SnapshotNumber,
    X2,
    Y2,
    Z2,
    XReset,
    YReset,
    ZReset,
    X2Reset,
    Y2Reset,
    Z2Reset,
    A,
    AReset,
    E,
    EReset,
    D,
    DReset,
    A2,
    A2Reset,
    E2,
    E2Reset,
    D2,
    D2Reset,
    WReset,
    SReset,
    RReset,
    CReset,
    Ip1,
    Ip2,
    Ip3,
    Ip4,
    Ball,
    Unassigned
};

inline constexpr int kNumHostParameters = 24;

// One entry of the parameter table. kind: 0 continuous, 1 stepped number or choice, 2 switch.
struct ParamInfo
{
    const char* group;
    const char* id;
    const char* name;
    int32_t kind;
    bool automatable;
    juce::NormalisableRange<float> range;
    float defaultValue;
    juce::StringArray choices;
    DataChangeType changeType;
};

// Names and ranges from which the window builds its controls. The host parameters are
// declared by the instance itself and differ from this table in places (names, steps and
// defaults), on purpose.
extern const std::map<AutomationParameterIndex, const ParamInfo> Global_Parameters;
} // namespace quorv

// The engine address targeted until discovery, the user or a saved project sets another.
inline const juce::String OSC_DEFAULT_IP { "127.0.0.1" };
