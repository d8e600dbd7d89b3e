/*
 * Builds the window's parameter table from two row helpers and keys each row by its
 * AutomationParameterIndex. entry packs the texts, kind, range, default, change type and choices
 * of one row into a ParamInfo; reset fills in everything but the id and name of a reset switch.
 * MasterLevel, MasterOn, SnapshotRewrite, SnapshotNumber and Unassigned have no row.
 */
#include "GlobalParameters.h"

namespace quorv
{
namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// The arguments come in a different order from ParamInfo's fields, since choices is last so that
// it can default to empty; the return statement puts changeType after choices to match the struct.
// The range is linear: start and end with interval as its step.
ParamInfo entry (const char* group, const char* id, const char* name, int32_t kind, bool automatable, float start, float end, float interval, float defaultValue, T changeType, juce::StringArray choices = {})
{
    return { group, id, name, kind, automatable, juce::NormalisableRange<float> (start, end, interval), defaultValue, std::move (choices), changeType };
}

// Every reset row is a switch (kind 2) in group "05", automatable, 0 to 1 in steps of 1 with 0 as
// default, posting DataChangeType::Reset. Its id is a word such as "XReset" rather than a
// two-digit number.
ParamInfo reset (const char* id, const char* name)
{
    return entry ("05", id, name, 2, true, 0.0f, 1.0f, 1.0f, 0.0f, T::Reset);
}
} // namespace

// For the host parameters the id text is the key's number ("00" for X, "21" for X2). A, E, D and
// their second counterparts take ids "24" to "29", which are not their key numbers. Rows with
// group "" (object number, ip1 to ip4, the grabbed ball) belong to no group. Object number and the
// ball are the only rows marked not automatable. The cord mode row is a switch that still names
// its two states.
const std::map<AutomationParameterIndex, const ParamInfo> Global_Parameters {
    { I::X, entry ("01", "00", "x", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position) },
    { I::Y, entry ("02", "01", "y", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position) },
    { I::Z, entry ("03", "02", "z", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position) },
    { I::ObjectNumber, entry ("", "03", "object number", 1, false, 1.0f, 128.0f, 1.0f, 1.0f, T::ObjectNumber) },
    { I::LayerNum, entry ("05", "04", "layer num", 1, true, 1.0f, 12.0f, 1.0f, 1.0f, T::LayerNumber) },
    { I::LayerLevel, entry ("05", "05", "layer level", 0, true, -84.0f, 12.0f, 0.01f, -10.5f, T::LayerLevel) },
    { I::LayerOn, entry ("05", "06", "layer switch", 2, true, 0.0f, 1.0f, 1.0f, 1.0f, T::LayerOn) },
    { I::Width, entry ("05", "07", "width", 0, true, 0.0f, 2.0f, 0.01f, 1.0f, T::Width) },
    { I::RenderMode, entry ("05", "08", "render mode", 1, true, 0.0f, 2.0f, 1.0f, 0.0f, T::RenderMode, { "min delay", "full delay", "no delay" }) },
    { I::ReverbLevel, entry ("05", "09", "reverb", 0, true, -84.0f, 12.0f, 0.01f, -10.5f, T::ReverbLevel) },
    { I::ReverbOn, entry ("05", "10", "reverb on", 2, true, 0.0f, 1.0f, 1.0f, 0.0f, T::ReverbOn) },
    { I::CurvePos, entry ("05", "11", "curve pos", 0, true, 0.0f, 1.0f, 0.01f, 0.0f, T::CurvePosition) },
    { I::OscOn, entry ("05", "12", "osc on", 2, true, 0.0f, 1.0f, 1.0f, 0.0f, T::OscOn) },
    { I::Space, entry ("05", "13", "space", 1, true, 0.0f, 4.0f, 1.0f, 0.0f, T::Space, { "none", "space1", "space2", "space3", "space4" }) },
    { I::PairOn, entry ("05", "14", "pair on", 2, true, 0.0f, 1.0f, 1.0f, 0.0f, T::PairOn) },
    { I::Spread, entry ("05", "15", "spread", 0, true, 0.0f, 2.0f, 0.01f, 1.0f, T::Spread) },
    { I::Coordinate, entry ("05", "16", "cord mode", 2, true, 0.0f, 1.0f, 1.0f, 0.0f, T::Coordinate, { "cartesian", "spherical" }) },
    { I::X2, entry ("01", "21", "x2", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position2) },
    { I::Y2, entry ("02", "22", "y2", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position2) },
    { I::Z2, entry ("03", "23", "z2", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position2) },
    { I::XReset, reset ("XReset", "reset x") },
    { I::YReset, reset ("YReset", "reset y") },
    { I::ZReset, reset ("ZReset", "reset z") },
    { I::X2Reset, reset ("X2Reset", "reset x2") },
    { I::Y2Reset, reset ("Y2Reset", "reset y2") },
    { I::Z2Reset, reset ("Z2Reset", "reset z2") },
    { I::A, entry ("05", "24", "a", 0, true, -180.0f, 180.0f, 0.01f, 0.0f, T::Position) },
    { I::AReset, reset ("AReset", "reset a") },
    { I::E, entry ("05", "25", "e", 0, true, -90.0f, 90.0f, 0.01f, 0.0f, T::Position) },
    { I::EReset, reset ("EReset", "reset e") },
    { I::D, entry ("05", "26", "d", 0, true, 0.0f, 1.0f, 0.01f, 0.5f, T::Position) },
    { I::DReset, reset ("DReset", "reset d") },
    { I::A2, entry ("05", "27", "a2", 0, true, -180.0f, 180.0f, 0.01f, 0.0f, T::Position2) },
    { I::A2Reset, reset ("A2Reset", "reset a2") },
    { I::E2, entry ("05", "28", "e2", 0, true, -90.0f, 90.0f, 0.01f, 0.0f, T::Position2) },
    { I::E2Reset, reset ("E2Reset", "reset e2") },
    { I::D2, entry ("05", "29", "d2", 0, true, 0.0f, 1.0f, 0.01f, 0.0f, T::Position2) },
    { I::D2Reset, reset ("D2Reset", "reset d2") },
    { I::WReset, reset ("WReset", "reset w") },
    { I::SReset, reset ("SReset", "reset s") },
    { I::RReset, reset ("RReset", "reset r") },
    { I::CReset, reset ("CReset", "reset c") },
    { I::Ip1, entry ("", "ip1", "ip1", 1, true, 0.0f, 255.0f, 1.0f, 0.0f, T::IpAddress) },
    { I::Ip2, entry ("", "ip2", "ip2", 1, true, 0.0f, 255.0f, 1.0f, 0.0f, T::IpAddress) },
    { I::Ip3, entry ("", "ip3", "ip3", 1, true, 0.0f, 255.0f, 1.0f, 0.0f, T::IpAddress) },
    { I::Ip4, entry ("", "ip4", "ip4", 1, true, 0.0f, 255.0f, 1.0f, 0.0f, T::IpAddress) },
    { I::Ball, entry ("", "ball", "grabbed ball", 1, false, 0.0f, 1.0f, 1.0f, 0.0f, T::GrabbedBall) },
};
} // namespace quorv
