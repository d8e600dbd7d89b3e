/*
 * Checks that the state version number puts the major part in the upper 16 bits and the low 16
 * bits of the minor below it, with missing parts counting as zero.
 */
#include "Version.h"

#include <gtest/gtest.h>

TEST (Version, StateVersionNumberComesFromMajorAndMinor)
{
    struct Case
    {
        const char* text;
        int32_t number;
    };
    const Case cases[] = {
        { "1.0.20230329", 65536 },
        { "2.5.1", 2 * 65536 + 5 },
        { "1.70000.0", 65536 + (70000 & 0xFFFF) },
        { "3", 3 * 65536 },
        { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (quorv::versionNumberFromText (c.text), c.number) << c.text;

    EXPECT_EQ (quorv::versionNumberFromText (quorv::kStateVersionText), 65536);
}
