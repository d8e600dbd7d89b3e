/*
 * Encodes, decodes, prints and parses OSC messages in their big-endian, four-byte-aligned wire
 * form. decodeOsc walks the bytes with a bounds-checked cursor and fails with a short reason
 * instead of reading past the end. encodeOsc writes the address, tags and arguments back in the
 * same layout. The text side turns arguments into words and words back into arguments. NaN and the
 * infinities have their own spellings, so printed floats can be read again.
 */
#include "OscCodec.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace standin
{
namespace
{
// Writes the text, a terminating zero, then zeros up to a multiple of four. "abc" takes 4 bytes
// and "abcd" takes 8, since the terminator is always written.
void putString (Bytes& out, std::string_view text)
{
    out.insert (out.end(), text.begin(), text.end());
    out.push_back (0);
    while (out.size() % 4 != 0)
        out.push_back (0);
}

// Most significant byte first, as OSC numbers are big-endian.
void put32 (Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back (uint8_t (v >> shift));
}

void put64 (Bytes& out, uint64_t v)
{
    put32 (out, uint32_t (v >> 32));
    put32 (out, uint32_t (v));
}

// Every read checks the bytes left first.
class Cursor
{
public:
    Cursor (const uint8_t* bytes, size_t count)
        : data (bytes)
        , size (count)
    {
    }

    size_t left() const { return size - pos; }

    // Reads a zero-terminated string padded to four bytes: length 3 uses 4 bytes, length 4 uses 8.
    // The search for the zero stays within the bytes left, so it fails when none are left, and
    // nonzero padding also fails the read.
    bool string (std::string& out)
    {
        const auto* start = data + pos;
        const auto* end = static_cast<const uint8_t*> (std::memchr (start, 0, left()));
        if (end == nullptr)
            return false;
        const size_t length = size_t (end - start);
        const size_t used = (length + 4) & ~size_t (3);
        if (used > left())
            return false;
        for (size_t i = length; i < used; ++i)
            if (start[i] != 0)
                return false;
        out.assign (reinterpret_cast<const char*> (start), length);
        pos += used;
        return true;
    }

    // Assembles the value most significant byte first, mirroring put32.
    bool u32 (uint32_t& out)
    {
        if (left() < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i)
            out = (out << 8) | data[pos++];
        return true;
    }

    bool u64 (uint64_t& out)
    {
        uint32_t high = 0, low = 0;
        // The length check up front means a failed read leaves pos where it was.
        if (left() < 8 || ! u32 (high) || ! u32 (low))
            return false;
        out = (uint64_t (high) << 32) | low;
        return true;
    }

    // Reads a 32-bit byte count, then the bytes, then zero padding to four; a length of 5 uses 8
    // bytes after the count. The length is compared with the bytes left before the padded size is
    // worked out.
    bool blob (Bytes& out)
    {
        uint32_t length = 0;
        if (! u32 (length) || length > left())
            return false;
        const size_t used = (size_t (length) + 3) & ~size_t (3);
        if (used > left())
            return false;
        for (size_t i = length; i < used; ++i)
            if (data[pos + i] != 0)
                return false;
        out.assign (data + pos, data + pos + length);
        pos += used;
        return true;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

// Uses to_chars' shortest form that reads back exactly. Casting to float first prints 0.1f as
// "0.1" instead of the digits of its double value.
std::string formatFloat (double v, bool single)
{
    if (std::isnan (v))
        return "nan";
    if (std::isinf (v))
        return v > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result = single ? std::to_chars (buffer, buffer + sizeof (buffer), float (v))
                               : std::to_chars (buffer, buffer + sizeof (buffer), v);
    return std::string (buffer, result.ptr);
}

// The whole text must be the number: "12x" fails the end check, and from_chars rejects leading
// spaces and a leading '+'.
template <typename T>
std::optional<T> parseNumber (std::string_view text)
{
    T value {};
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars (text.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return value;
}

// Handles "nan", "inf", "+inf" and "-inf" itself, covering formatFloat's spellings; any other text
// goes to from_chars.
std::optional<double> parseReal (std::string_view text)
{
    if (text == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf" || text == "+inf")
        return std::numeric_limits<double>::infinity();
    if (text == "-inf")
        return -std::numeric_limits<double>::infinity();
    return parseNumber<double> (text);
}
} // namespace

// Each factory sets the tag and only the member that tag reads.
OscArg OscArg::int32 (int32_t v)
{
    OscArg a;
    a.tag = 'i';
    a.i32 = v;
    return a;
}

OscArg OscArg::float32 (float v)
{
    OscArg a;
    a.tag = 'f';
    a.f32 = v;
    return a;
}

OscArg OscArg::string (std::string v)
{
    OscArg a;
    a.tag = 's';
    a.text = std::move (v);
    return a;
}

// Built from the arguments on each call, so the tags always agree with the argument list.
std::string OscMessage::typeTags() const
{
    std::string tags = ",";
    for (const auto& a : args)
        tags += a.tag;
    return tags;
}

// The ten tags that encodeOsc and decodeOsc handle; makeOscMessage refuses any others.
bool isKnownTag (char tag) noexcept
{
    return std::string_view ("ifhdsbTFNI").find (tag) != std::string_view::npos;
}

// Writes the address, the tag string, then each argument in tag order, each part a multiple of
// four bytes long. Floats and doubles are written as their bit patterns, so NaN payloads and
// negative zero come through unchanged.
Bytes encodeOsc (const OscMessage& message)
{
    Bytes out;
    putString (out, message.address);
    putString (out, message.typeTags());

    for (const auto& a : message.args)
    {
        switch (a.tag)
        {
            case 'i':
                put32 (out, uint32_t (a.i32));
                break;
            case 'f':
                put32 (out, std::bit_cast<uint32_t> (a.f32));
                break;
            case 'h':
                put64 (out, uint64_t (a.i64));
                break;
            case 'd':
                put64 (out, std::bit_cast<uint64_t> (a.f64));
                break;
            case 's':
                putString (out, a.text);
                break;
            case 'b':
                put32 (out, uint32_t (a.blob.size()));
                out.insert (out.end(), a.blob.begin(), a.blob.end());
                while (out.size() % 4 != 0)
                    out.push_back (0);
                break;
            default:
                break; // T, F, N, I: the tag is the value
        }
    }
    return out;
}

// The cheap checks come first: empty input, a size that is not a multiple of four, a bundle (first
// byte '#'), then no leading '/'. Any failure returns no message and a short reason.
DecodeResult decodeOsc (const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0)
        return { std::nullopt, "empty" };
    if (size % 4 != 0)
        return { std::nullopt, "size not a multiple of 4" };
    if (data[0] == '#')
        return { std::nullopt, "bundle" };
    if (data[0] != '/')
        return { std::nullopt, "no address" };

    Cursor in (data, size);
    OscMessage message;
    std::string tags;

    if (! in.string (message.address))
        return { std::nullopt, "bad address string" };
    // The tag string must start with ','; a tag string of just "," means no arguments.
    if (! in.string (tags) || tags.empty() || tags[0] != ',')
        return { std::nullopt, "bad type tag string" };

    for (size_t t = 1; t < tags.size(); ++t)
    {
        OscArg a;
        a.tag = tags[t];
        uint32_t v32 = 0;
        uint64_t v64 = 0;
        bool ok = true;

        switch (a.tag)
        {
            case 'i':
                ok = in.u32 (v32);
                a.i32 = int32_t (v32);
                break;
            case 'f':
                ok = in.u32 (v32);
                a.f32 = std::bit_cast<float> (v32);
                break;
            case 'h':
                ok = in.u64 (v64);
                a.i64 = int64_t (v64);
                break;
            case 'd':
                ok = in.u64 (v64);
                a.f64 = std::bit_cast<double> (v64);
                break;
            case 's':
                ok = in.string (a.text);
                break;
            case 'b':
                ok = in.blob (a.blob);
                break;
            case 'T':
            case 'F':
            case 'N':
            case 'I':
                break;
            default:
                // An unknown tag stops decoding, since the size of its argument cannot be known.
                return { std::nullopt, std::string ("unknown type tag '") + a.tag + "'" };
        }

        if (! ok)
            return { std::nullopt, std::string ("argument ") + std::to_string (t) + " cut short" };
        message.args.push_back (std::move (a));
    }

    // The message must use every byte: leftover bytes make it invalid even when all arguments
    // read.
    if (in.left() != 0)
        return { std::nullopt, "bytes after the last argument" };
    return { std::move (message), {} };
}

// Writes the values separated by spaces: integers in decimal, floats in shortest form, strings in
// quotes, blobs as <hex>. The arguments 1, 0.5f and "x" give `1 0.5 "x"`.
std::string describeArgs (const std::vector<OscArg>& args)
{
    std::string text;
    for (const auto& a : args)
    {
        // T, F, N and I show in the tags alone.
        if (std::string_view ("TFNI").find (a.tag) != std::string_view::npos)
            continue;
        if (! text.empty())
            text += " ";
        switch (a.tag)
        {
            case 'i':
                text += std::to_string (a.i32);
                break;
            case 'f':
                text += formatFloat (a.f32, true);
                break;
            case 'h':
                text += std::to_string (a.i64);
                break;
            case 'd':
                text += formatFloat (a.f64, false);
                break;
            case 's':
                text += '"';
                text += a.text;
                text += '"';
                break;
            case 'b':
                text += '<';
                text += toHex (a.blob);
                text += '>';
                break;
            default:
                text += a.tag;
                break;
        }
    }
    return text;
}

// An int 3 followed by T prints as "/a ,iT 3"; with no values, the trailing space is left out.
std::string describeOsc (const OscMessage& message)
{
    const auto values = describeArgs (message.args);
    return message.address + " " + message.typeTags() + (values.empty() ? "" : " " + values);
}

// Two lowercase digits per byte, high nibble first; an empty input gives an empty string.
std::string toHex (const Bytes& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve (bytes.size() * 2);
    for (const auto b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Reads pairs of hex digits in either case. Spaces may stand between bytes but not inside one: "ab
// cd" gives two bytes, while "a bcd" and an odd digit count fail. Empty text gives no bytes.
std::optional<Bytes> fromHex (std::string_view text)
{
    Bytes bytes;
    int high = -1;
    for (const char c : text)
    {
        if (c == ' ')
        {
            if (high >= 0)
                return std::nullopt;
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0)
            return std::nullopt;
        if (high < 0)
        {
            high = v;
        }
        else
        {
            bytes.push_back (uint8_t (high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

std::optional<OscArg> parseOscArg (char tag, std::string_view text)
{
    OscArg a;
    a.tag = tag;
    switch (tag)
    {
        case 'i':
        {
            const auto v = parseNumber<int32_t> (text);
            if (! v)
                return std::nullopt;
            a.i32 = *v;
            return a;
        }
        case 'h':
        {
            const auto v = parseNumber<int64_t> (text);
            if (! v)
                return std::nullopt;
            a.i64 = *v;
            return a;
        }
        case 'f':
        {
            // Out of float's range reads as an infinity, as a sender casting a double would.
            const auto v = parseReal (text);
            if (! v)
                return std::nullopt;
            constexpr auto infinity = std::numeric_limits<float>::infinity();
            // "1e39" is finite as a double but above float's largest value, so it stores
            // +infinity, and "-1e39" stores -infinity.
            if (std::isfinite (*v) && std::fabs (*v) > double (std::numeric_limits<float>::max()))
                a.f32 = *v > 0 ? infinity : -infinity;
            else
                a.f32 = float (*v);
            return a;
        }
        case 'd':
        {
            const auto v = parseReal (text);
            if (! v)
                return std::nullopt;
            a.f64 = *v;
            return a;
        }
        case 's':
            a.text = std::string (text);
            return a;
        case 'b':
        {
            auto bytes = fromHex (text);
            if (! bytes)
                return std::nullopt;
            a.blob = std::move (*bytes);
            return a;
        }
        default:
            return std::nullopt;
    }
}

std::optional<OscMessage> makeOscMessage (std::string_view address,
                                          std::string_view tags,
                                          const std::vector<std::string>& values,
                                          std::string& error)
{
    // Only the first character is checked; the rest of the address is taken as written.
    if (address.empty() || address[0] != '/')
    {
        error = "an address starts with '/'";
        return std::nullopt;
    }

    if (! tags.empty() && tags[0] == ',')
        tags.remove_prefix (1);

    OscMessage message;
    message.address = std::string (address);
    size_t next = 0;

    for (const char tag : tags)
    {
        if (! isKnownTag (tag))
        {
            error = std::string ("unknown type tag '") + tag + "' (use raw for those)";
            return std::nullopt;
        }

        if (std::string_view ("TFNI").find (tag) != std::string_view::npos)
        {
            OscArg a;
            a.tag = tag;
            message.args.push_back (a);
            continue;
        }

        if (next >= values.size())
        {
            error = "too few values for the type tags";
            return std::nullopt;
        }

        auto a = parseOscArg (tag, values[next]);
        if (! a)
        {
            error = "cannot read '" + values[next] + "' as type '" + tag + "'";
            return std::nullopt;
        }
        message.args.push_back (std::move (*a));
        ++next;
    }

    if (next != values.size())
    {
        error = "more values than type tags";
        return std::nullopt;
    }
    return message;
}
} // namespace standin
