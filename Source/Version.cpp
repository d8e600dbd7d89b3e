/*
 * Packs a dotted version text into one int32 from its first two numeric fields: "1.0.20230510"
 * gives (1 << 16) | 0 = 65536, and "2.13" gives (2 << 16) | 13 = 131085.
 */
#include "Version.h"

namespace quorv
{
namespace
{
// Leading decimal digits of a field; whatever follows them is ignored.
uint32_t leadingNumber (std::string_view field) noexcept
{
    uint32_t value = 0;
    for (const char c : field)
    {
        if (c < '0' || c > '9')
            break;
        value = value * 10u + static_cast<uint32_t> (c - '0');
    }
    return value;
}
} // namespace

int32_t versionNumberFromText (std::string_view text) noexcept
{
    const auto firstDot = text.find ('.');
    const auto major = leadingNumber (text.substr (0, firstDot));

    uint32_t minor = 0;
    if (firstDot != std::string_view::npos)
    {
        const auto rest = text.substr (firstDot + 1);
        minor = leadingNumber (rest.substr (0, rest.find ('.')));
    }

    // Minor is masked to 16 bits so it cannot reach major's bits; a text without a dot keeps minor
    // at 0.
    return static_cast<int32_t> ((major << 16) | (minor & 0xFFFFu));
}
} // namespace quorv
