/*
 * Pins the plug-in's parameter vocabulary: the DataChangeType constant sets by numeric value, the
 * default engine address, and every Global_Parameters entry field by field. Global_Parameters is
 * walked in key order in step with a local row table, so the rows must be written in
 * AutomationParameterIndex order and the counts must match. Indices without a parameter entry are
 * checked to be absent.
 */
#include "GlobalParameters.h"

#include <gtest/gtest.h>

using namespace quorv;

namespace
{
// std::set orders an enum by its underlying value, so the ints come out ascending, matching the
// "value order" the tests expect.
std::vector<int> values (const std::set<DataChangeType>& set)
{
    std::vector<int> out;
    for (const auto type : set)
        out.push_back (static_cast<int> (type));
    return out;
}
} // namespace

TEST (ChangeVocabulary, ConstantSetsHoldTheirTypesInValueOrder)
{
    // Comparing numbers rather than names also pins the enum's numeric values, so renumbering
    // DataChangeType fails here. onDSPSnapshot is AutomationParameters without 8, 15, 21 and 24 to
    // 26.
    EXPECT_EQ (values (OscConfig), (std::vector<int> { 2, 4, 5 }));
    EXPECT_EQ (values (PluginInstanceConfig), (std::vector<int> { 6, 7, 8 }));
    EXPECT_EQ (values (AutomationParameters), (std::vector<int> { 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26 }));
    EXPECT_EQ (values (onDSPSnapshot), (std::vector<int> { 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 22, 23 }));
}

TEST (ChangeVocabulary, DefaultEngineAddressIsLoopback)
{
    EXPECT_EQ (OSC_DEFAULT_IP, juce::String ("127.0.0.1"));
}

TEST (ParameterTable, HoldsEveryEntryAsDeclared)
{
    using I = AutomationParameterIndex;
    using T = DataChangeType;
    // kind is compared as a plain int. An empty group marks ObjectNumber, the four Ip entries and
    // Ball, and only ObjectNumber and Ball are not automatable.
    struct Row
    {
        I key;
        const char *group, *id, *name;
        int kind;
        bool automatable;
        float start, end, interval, def;
        juce::StringArray choices;
        T type;
    };
    const Row rows[] = {
        { I::X, "01", "00", "x", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position },
        { I::Y, "02", "01", "y", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position },
        { I::Z, "03", "02", "z", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position },
        { I::ObjectNumber, "", "03", "object number", 1, false, 1, 128, 1, 1, {}, T::ObjectNumber },
        { I::LayerNum, "05", "04", "layer num", 1, true, 1, 12, 1, 1, {}, T::LayerNumber },
        { I::LayerLevel, "05", "05", "layer level", 0, true, -84, 12, 0.01f, -10.5f, {}, T::LayerLevel },
        { I::LayerOn, "05", "06", "layer switch", 2, true, 0, 1, 1, 1, {}, T::LayerOn },
        { I::Width, "05", "07", "width", 0, true, 0, 2, 0.01f, 1, {}, T::Width },
        { I::RenderMode, "05", "08", "render mode", 1, true, 0, 2, 1, 0, { "min delay", "full delay", "no delay" }, T::RenderMode },
        { I::ReverbLevel, "05", "09", "reverb", 0, true, -84, 12, 0.01f, -10.5f, {}, T::ReverbLevel },
        { I::ReverbOn, "05", "10", "reverb on", 2, true, 0, 1, 1, 0, {}, T::ReverbOn },
        { I::CurvePos, "05", "11", "curve pos", 0, true, 0, 1, 0.01f, 0, {}, T::CurvePosition },
        { I::OscOn, "05", "12", "osc on", 2, true, 0, 1, 1, 0, {}, T::OscOn },
        { I::Space, "05", "13", "space", 1, true, 0, 4, 1, 0, { "none", "space1", "space2", "space3", "space4" }, T::Space },
        { I::PairOn, "05", "14", "pair on", 2, true, 0, 1, 1, 0, {}, T::PairOn },
        { I::Spread, "05", "15", "spread", 0, true, 0, 2, 0.01f, 1, {}, T::Spread },
        { I::Coordinate, "05", "16", "cord mode", 2, true, 0, 1, 1, 0, { "cartesian", "spherical" }, T::Coordinate },
        { I::X2, "01", "21", "x2", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position2 },
        { I::Y2, "02", "22", "y2", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position2 },
        { I::Z2, "03", "23", "z2", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position2 },
        { I::XReset, "05", "XReset", "reset x", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::YReset, "05", "YReset", "reset y", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::ZReset, "05", "ZReset", "reset z", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::X2Reset, "05", "X2Reset", "reset x2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::Y2Reset, "05", "Y2Reset", "reset y2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::Z2Reset, "05", "Z2Reset", "reset z2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::A, "05", "24", "a", 0, true, -180, 180, 0.01f, 0, {}, T::Position },
        { I::AReset, "05", "AReset", "reset a", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::E, "05", "25", "e", 0, true, -90, 90, 0.01f, 0, {}, T::Position },
        { I::EReset, "05", "EReset", "reset e", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::D, "05", "26", "d", 0, true, 0, 1, 0.01f, 0.5f, {}, T::Position },
        { I::DReset, "05", "DReset", "reset d", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::A2, "05", "27", "a2", 0, true, -180, 180, 0.01f, 0, {}, T::Position2 },
        { I::A2Reset, "05", "A2Reset", "reset a2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::E2, "05", "28", "e2", 0, true, -90, 90, 0.01f, 0, {}, T::Position2 },
        { I::E2Reset, "05", "E2Reset", "reset e2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::D2, "05", "29", "d2", 0, true, 0, 1, 0.01f, 0, {}, T::Position2 },
        { I::D2Reset, "05", "D2Reset", "reset d2", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::WReset, "05", "WReset", "reset w", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::SReset, "05", "SReset", "reset s", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::RReset, "05", "RReset", "reset r", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::CReset, "05", "CReset", "reset c", 2, true, 0, 1, 1, 0, {}, T::Reset },
        { I::Ip1, "", "ip1", "ip1", 1, true, 0, 255, 1, 0, {}, T::IpAddress },
        { I::Ip2, "", "ip2", "ip2", 1, true, 0, 255, 1, 0, {}, T::IpAddress },
        { I::Ip3, "", "ip3", "ip3", 1, true, 0, 255, 1, 0, {}, T::IpAddress },
        { I::Ip4, "", "ip4", "ip4", 1, true, 0, 255, 1, 0, {}, T::IpAddress },
        { I::Ball, "", "ball", "grabbed ball", 1, false, 0, 1, 1, 0, {}, T::GrabbedBall },
    };

    // Checked first, so that the lockstep walk below cannot run past the table's end.
    ASSERT_EQ (Global_Parameters.size(), std::size (rows));

    // Iteration follows the keys, so the table's order and the rows' order must agree.
    auto it = Global_Parameters.begin();
    for (const auto& row : rows)
    {
        // ASSERT stops at the first key mismatch, because every later row would be compared
        // against the wrong entry.
        ASSERT_EQ (it->first, row.key);
        const auto& info = it->second;
        // Tags any failure below with the row's name, since EXPECT messages alone would not say
        // which entry failed.
        SCOPED_TRACE (row.name);
        EXPECT_STREQ (info.group, row.group);
        EXPECT_STREQ (info.id, row.id);
        EXPECT_STREQ (info.name, row.name);
        EXPECT_EQ (info.kind, row.kind);
        EXPECT_EQ (info.automatable, row.automatable);
        EXPECT_EQ (info.range.start, row.start);
        EXPECT_EQ (info.range.end, row.end);
        EXPECT_EQ (info.range.interval, row.interval); // 0.01 is exactly the float nearest to it
        // Every entry is expected to use a plain linear range: skew 1 and not symmetric.
        EXPECT_EQ (info.range.skew, 1.0f);
        EXPECT_FALSE (info.range.symmetricSkew);
        EXPECT_EQ (info.defaultValue, row.def);
        EXPECT_EQ (info.choices, row.choices);
        EXPECT_EQ (info.changeType, row.type);
        ++it;
    }

    // Master, snapshot and Unassigned indices have no parameter entry at all.
    for (const auto missing : { I::MasterLevel, I::MasterOn, I::SnapshotRewrite, I::SnapshotNumber, I::Unassigned })
        EXPECT_EQ (Global_Parameters.count (missing), 0u);
}
