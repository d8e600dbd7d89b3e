#pragma once

// The stand-in's own OSC 1.0 codec, written apart from JUCE's so that the plug-in and its
// counterpart cannot share a fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin
{
using Bytes = std::vector<uint8_t>;

// One argument. Which field holds the value depends on the tag: i (int32), f (float32),
// h (int64), d (float64), s (text), b (blob); T, F, N and I carry no value.
struct OscArg
{
    char tag = 'N';
    int32_t i32 = 0;
    float f32 = 0.0f;
    int64_t i64 = 0;
    double f64 = 0.0;
    std::string text;
    Bytes blob;

    static OscArg int32 (int32_t v);
    static OscArg float32 (float v);
    static OscArg string (std::string v);
};

struct OscMessage
{
    std::string address;
    std::vector<OscArg> args;

    std::string typeTags() const; // "," followed by the tags
};

bool isKnownTag (char tag) noexcept;

Bytes encodeOsc (const OscMessage& message);

struct DecodeResult
{
    std::optional<OscMessage> message;
    std::string error; // why there is no message
};

DecodeResult decodeOsc (const uint8_t* data, size_t size);
inline DecodeResult decodeOsc (const Bytes& bytes) { return decodeOsc (bytes.data(), bytes.size()); }

// "/address ,tags value value": floats in their shortest exact form, texts quoted, blobs
// in hex.
std::string describeOsc (const OscMessage& message);
std::string describeArgs (const std::vector<OscArg>& args); // the values alone

std::string toHex (const Bytes& bytes);
std::optional<Bytes> fromHex (std::string_view text); // spaces allowed between byte pairs

// Reads one value of the given tag from command text; "nan", "inf" and "-inf" are floats.
std::optional<OscArg> parseOscArg (char tag, std::string_view text);

// Builds a message from an address, a tag string (",ifs" or empty) and value texts.
std::optional<OscMessage> makeOscMessage (std::string_view address,
                                          std::string_view tags,
                                          const std::vector<std::string>& values,
                                          std::string& error);
} // namespace standin
