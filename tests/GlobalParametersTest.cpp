#include "GlobalParameters.h"

#include <gtest/gtest.h>

using namespace quorv;

namespace
{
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
    EXPECT_EQ (values (OscConfig), (std::vector<int> { 2, 4, 5 }));
    EXPECT_EQ (values (PluginInstanceConfig), (std::vector<int> { 6, 7, 8 }));
    EXPECT_EQ (values (AutomationParameters), (std::vector<int> { 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26 }));
    EXPECT_EQ (values (onDSPSnapshot), (std::vector<int> { 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 22, 23 }));
}

TEST (ChangeVocabulary, DefaultEngineAddressIsLoopback)
{
    EXPECT_EQ (OSC_DEFAULT_IP, juce::String ("127.0.0.1"));
}
