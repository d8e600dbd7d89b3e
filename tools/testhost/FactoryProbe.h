#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Reads the class table straight from the bundle's exported factory, the way a DAW's scanner
// sees it before any JUCE code on the host side has interpreted it.
struct FactoryClassInfo
{
    std::array<uint8_t, 16> cid {};
    int32_t cardinality = 0;
    std::string category, name, subCategories, vendor, version, sdkVersion;
};

struct FactoryProbeResult
{
    bool loaded = false;
    std::string error;
    std::vector<std::string> exportedEntryPoints; // those of the expected ones that were found
    std::string vendor, url, email;
    int32_t flags = 0;
    std::vector<FactoryClassInfo> classes;
};

FactoryProbeResult probeFactory (const std::string& moduleBinaryPath);

std::string hexBytes (const std::array<uint8_t, 16>& bytes);
