#pragma once

#include <cstdint>
#include <string_view>

namespace quorv
{
// The plug-in's own version, as the host shows it.
inline constexpr std::string_view kPluginVersionText = "1.0.20230510";

// The version written at the head of the saved state.
inline constexpr std::string_view kStateVersionText = "1.0.20230329";

// major in the upper 16 bits, minor in the lower 16; the part after the second dot is not
// used, and an empty text gives 0.
int32_t versionNumberFromText (std::string_view text) noexcept;
} // namespace quorv
