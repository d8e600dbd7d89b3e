/*
 * Parses mDNS responses, turns each resource record into one or more log lines, and builds the
 * single-question PTR query that queryService sends. mdns_handle_services_reply accepts only
 * replies to the services enumeration; mdns_handle_query_reply accepts any message with at most
 * one question. Both walk the sections in order with one shared offset, and mdns_records_parse
 * hands each bounds-checked record to query_callback, which formats it by type through
 * logFormatted. Every read is first checked with fits, so a malformed record stops the walk
 * instead of reading past the datagram.
 */
#include "mdns/query.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace mdns_cpp
{

namespace
{
// Longest log line; logFormatted cuts longer ones to 999 characters.
constexpr size_t kLineCapacity = 1000;
// Caps the number of key/value pairs logged from one TXT record.
constexpr size_t kMaxTxtPairs = 128;
// Room for a whole query message; mdns_query_build rejects names that would not fit.
constexpr size_t kQueryCapacity = 2048;
// Type, class, TTL and data length after each owner name: 2 + 2 + 4 + 2 bytes.
constexpr size_t kRecordHeaderSize = 10;

const char* sectionWord (mdns_entry_type entry) noexcept
{
    switch (entry)
    {
        case mdns_entry_type::answer:
            return "answer";
        case mdns_entry_type::authority:
            return "authority";
        case mdns_entry_type::additional:
            return "additional";
    }
    // Reached only for a value outside the three enumerators; such a section is reported as
    // additional.
    return "additional";
}

// Checks that length bytes starting at offset lie inside size without computing offset + length,
// which could wrap; e.g. offset 10, length 4, size 12 fails because 4 > 2.
bool fits (size_t offset, size_t length, size_t size) noexcept
{
    return offset <= size && length <= size - offset;
}

template <typename... Args>
void logFormatted (Output& output, const char* format, Args... args)
{
    char line[kLineCapacity];
    // NOLINTNEXTLINE: the formats are the fixed texts of the lines
    const int written = std::snprintf (line, sizeof (line), format, args...);
    // A formatting error drops the line. snprintf returns the length it wanted, so a line that
    // needs 1200 characters gives written 1200 and is logged cut to the 999 characters that fit.
    if (written < 0)
        return;
    output.log (std::string (line, std::min (static_cast<size_t> (written), sizeof (line) - 1)));
}

// One key/value pair per character-string of the form key=value.
void logTxtPairs (Output& output, const char* sender, const char* section, int ownerLength, const char* owner, const uint8_t* bytes, size_t size, size_t offset, size_t length)
{
    // The data is clamped to the datagram, so a record that claims more bytes than remain is read
    // only to the datagram's end.
    const size_t end = std::min (offset + length, size);
    size_t position = offset;
    size_t pairs = 0;

    // Each character-string is a length byte followed by that many bytes. E.g. the strings 3
    // "a=b", 4 "flag", 3 "=xy" log only "a = b": "flag" has no '=' and "=xy" has an empty key.
    while (position < end && pairs < kMaxTxtPairs)
    {
        const size_t stringLength = bytes[position];
        const size_t start = position + 1;
        position = start + stringLength;

        // An empty string is skipped without counting toward kMaxTxtPairs; position still moves
        // past its length byte, so the loop advances.
        if (stringLength == 0)
            continue;
        // A string that runs past the data ends the record.
        if (position > end)
            break;

        size_t separator = 0;
        bool valid = false;
        for (; separator < stringLength; ++separator)
        {
            const uint8_t c = bytes[start + separator];
            if (c == '=')
            {
                valid = separator > 0;
                break;
            }
            // A control or non-ASCII byte in the key rejects the pair; the value bytes are not
            // checked.
            if (c < 0x20 || c > 0x7E)
                break;
        }
        if (! valid)
            continue;

        const auto* key = reinterpret_cast<const char*> (bytes + start);
        const auto* value = key + separator + 1;
        const size_t valueLength = stringLength - separator - 1;
        ++pairs;

        // A "key=" string with nothing after the '=' logs the key alone.
        if (valueLength > 0)
            logFormatted (output, "%s : %s %.*s TXT %.*s = %.*s\n", sender, section, ownerLength, owner, static_cast<int> (separator), key, static_cast<int> (valueLength), value);
        else
            logFormatted (output, "%s : %s %.*s TXT %.*s\n", sender, section, ownerLength, owner, static_cast<int> (separator), key);
    }
}
} // namespace

// Formats one record as a line that starts with the sender text and section word. The record data
// is decoded only when its declared length suits the type and lies inside the datagram; otherwise
// a zeroed address, an empty name or zero fields are printed. Always returns 0; the query id and
// name length are not used.
int query_callback (Output& output,
                    const sockaddr* from,
                    socklen_t fromLength,
                    mdns_entry_type entry,
                    uint16_t /*queryId*/,
                    uint16_t rtype,
                    uint16_t rclass,
                    uint32_t ttl,
                    const void* data,
                    size_t size,
                    size_t nameOffset,
                    size_t /*nameLength*/,
                    size_t recordOffset,
                    size_t recordLength)
{
    const auto* bytes = static_cast<const uint8_t*> (data);

    char senderBuffer[kSenderCapacity];
    const auto sender = addressToString (senderBuffer, sizeof (senderBuffer), from, fromLength);
    const char* section = sectionWord (entry);

    char owner[kNameCapacity];
    const int ownerLength = static_cast<int> (mdns_name_read (data, size, nameOffset, owner, sizeof (owner)));
    const bool dataInside = fits (recordOffset, recordLength, size);
    const int dataLength = static_cast<int> (recordLength);

    switch (rtype)
    {
        case kTypeA:
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            // A record of any other length leaves the address all zero in the line.
            if (recordLength == 4 && dataInside)
                std::memcpy (&address.sin_addr.s_addr, bytes + recordOffset, 4);
            char text[256];
            const auto addressText = ipv4AddressToString (text, sizeof (text), address, sizeof (address));
            logFormatted (output, "%s : %s %.*s A %s\n", sender.c_str(), section, ownerLength, owner, addressText.c_str());
            break;
        }
        case kTypeAaaa:
        {
            sockaddr_in6 address {};
            address.sin6_family = AF_INET6;
            if (recordLength == 16 && dataInside)
                std::memcpy (&address.sin6_addr, bytes + recordOffset, 16);
            char text[256];
            const auto addressText = ipv6AddressToString (text, sizeof (text), address, sizeof (address));
            logFormatted (output, "%s : %s %.*s AAAA %s\n", sender.c_str(), section, ownerLength, owner, addressText.c_str());
            break;
        }
        case kTypePtr:
        {
            char name[kNameCapacity];
            int nameLength = 0;
            // Data shorter than two bytes leaves nameLength 0, so %.*s prints nothing from the
            // unset buffer.
            if (recordLength >= 2 && dataInside)
                nameLength = static_cast<int> (mdns_name_read (data, size, recordOffset, name, sizeof (name)));
            logFormatted (output, "%s : %s %.*s PTR %.*s rclass 0x%x ttl %u length %d\n", sender.c_str(), section, ownerLength, owner, nameLength, name, static_cast<unsigned int> (rclass), static_cast<unsigned int> (ttl), dataLength);
            break;
        }
        case kTypeSrv:
        {
            char name[kNameCapacity];
            int nameLength = 0;
            int priority = 0;
            int weight = 0;
            int port = 0;
            // Priority, weight and port take the first six bytes and the target name follows; e.g.
            // data 00 00 00 00 1F 90 before the name logs priority 0, weight 0, port 8080.
            if (recordLength >= 8 && dataInside)
            {
                priority = mdns_read_u16 (bytes + recordOffset);
                weight = mdns_read_u16 (bytes + recordOffset + 2);
                port = mdns_read_u16 (bytes + recordOffset + 4);
                nameLength = static_cast<int> (mdns_name_read (data, size, recordOffset + 6, name, sizeof (name)));
            }
            logFormatted (output, "%s : %s %.*s SRV %.*s priority %d weight %d port %d\n", sender.c_str(), section, ownerLength, owner, nameLength, name, priority, weight, port);
            break;
        }
        case kTypeTxt:
            // TXT output is one line per valid pair, so a record with no valid pair logs nothing.
            if (recordOffset < size)
                logTxtPairs (output, sender.c_str(), section, ownerLength, owner, bytes, size, recordOffset, recordLength);
            break;
        // Other types log only their type, class, TTL and data length.
        default:
            logFormatted (output, "%s : %s %.*s type %u rclass 0x%x ttl %u length %d\n", sender.c_str(), section, ownerLength, owner, static_cast<unsigned int> (rtype), static_cast<unsigned int> (rclass), static_cast<unsigned int> (ttl), dataLength);
            break;
    }

    return 0;
}

// Reads count records starting at *offset and leaves *offset just after the last one. On a bad
// name, or when the header or the data runs past the end, it sets *offset to size and returns, so
// the later sections of the same message start at the end.
void mdns_records_parse (const sockaddr* from, socklen_t fromLength, const void* data, size_t size, size_t* offset, mdns_entry_type entry, size_t count, Output& output)
{
    const auto* bytes = static_cast<const uint8_t*> (data);

    for (size_t record = 0; record < count; ++record)
    {
        const size_t nameOffset = *offset;

        if (! mdns_name_skip (data, size, offset) || ! fits (*offset, kRecordHeaderSize, size))
        {
            *offset = size;
            return;
        }

        const size_t nameLength = *offset - nameOffset;
        const uint8_t* header = bytes + *offset;
        const uint16_t rtype = mdns_read_u16 (header);
        const uint16_t rclass = mdns_read_u16 (header + 2);
        const uint32_t ttl = mdns_read_u32 (header + 4);
        const size_t length = mdns_read_u16 (header + 8);
        const size_t recordOffset = *offset + kRecordHeaderSize;

        if (! fits (recordOffset, length, size))
        {
            *offset = size;
            return;
        }

        // Every record reaching here is logged, whatever its owner name; the query id is passed as
        // 0.
        query_callback (output, from, fromLength, entry, 0, rtype, rclass, ttl, data, size, nameOffset, nameLength, recordOffset, length);
        *offset = recordOffset + length;
    }
}

// Accepts only a response with id 0 and flags exactly 0x8400 whose questions, if any, all ask for
// PTR in class IN on the services name; any other question drops the whole message, including the
// records logged for earlier sections.
void mdns_handle_services_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output)
{
    if (data == nullptr || size < kHeaderSize)
        return;

    const auto* bytes = static_cast<const uint8_t*> (data);
    const uint16_t queryId = mdns_read_u16 (bytes);
    const uint16_t flags = mdns_read_u16 (bytes + 2);
    const uint16_t questions = mdns_read_u16 (bytes + 4);
    const uint16_t answers = mdns_read_u16 (bytes + 6);
    const uint16_t authorities = mdns_read_u16 (bytes + 8);
    const uint16_t additionals = mdns_read_u16 (bytes + 10);

    if (queryId != 0 || flags != kFlagsResponse)
        return;

    size_t offset = kHeaderSize;

    for (uint16_t question = 0; question < questions; ++question)
    {
        // The comparison starts just past mdns_services_query's 12-byte header, where its name
        // begins, and is reset every time because a match moves it.
        size_t servicesOffset = kHeaderSize;
        if (! mdns_string_equal (data, size, &offset, mdns_services_query.data(), mdns_services_query.size(), &servicesOffset))
            return;
        if (! fits (offset, 4, size))
            return;

        const uint16_t rtype = mdns_read_u16 (bytes + offset);
        const uint16_t rclass = mdns_read_u16 (bytes + offset + 2);
        offset += 4;

        // The class is masked so that a question with the unicast-response bit set still matches.
        if (rtype != kTypePtr || (rclass & kClassMask) != kClassIn)
            return;
    }

    for (uint16_t answer = 0; answer < answers; ++answer)
    {
        const size_t nameOffset = offset;
        size_t servicesOffset = kHeaderSize;
        // On a match mdns_string_equal moves offset past the name; otherwise the name is skipped
        // separately just below.
        const bool isServices = mdns_string_equal (data, size, &offset, mdns_services_query.data(), mdns_services_query.size(), &servicesOffset) != 0;

        if (! isServices && ! mdns_name_skip (data, size, &offset))
            return;
        if (! fits (offset, kRecordHeaderSize, size))
            return;

        const size_t nameLength = offset - nameOffset;
        const uint8_t* header = bytes + offset;
        const uint16_t rtype = mdns_read_u16 (header);
        const uint16_t rclass = mdns_read_u16 (header + 2);
        const uint32_t ttl = mdns_read_u32 (header + 4);
        const size_t length = mdns_read_u16 (header + 8);
        const size_t recordOffset = offset + kRecordHeaderSize;

        if (! fits (recordOffset, length, size))
            return;

        // Answers owned by other names are stepped over without a line; the authority and
        // additional records below are all logged.
        if (isServices)
            query_callback (output, from, fromLength, mdns_entry_type::answer, queryId, rtype, rclass, ttl, data, size, nameOffset, nameLength, recordOffset, length);

        offset = recordOffset + length;
    }

    mdns_records_parse (from, fromLength, data, size, &offset, mdns_entry_type::authority, authorities, output);
    mdns_records_parse (from, fromLength, data, size, &offset, mdns_entry_type::additional, additionals, output);
}

// Takes any message with at most one question, without checking id or flags; a message with two or
// more questions is dropped. The question is skipped, not compared, and every record in the three
// sections is logged.
void mdns_handle_query_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output)
{
    if (data == nullptr || size < kHeaderSize)
        return;

    const auto* bytes = static_cast<const uint8_t*> (data);
    const uint16_t questions = mdns_read_u16 (bytes + 4);
    const uint16_t answers = mdns_read_u16 (bytes + 6);
    const uint16_t authorities = mdns_read_u16 (bytes + 8);
    const uint16_t additionals = mdns_read_u16 (bytes + 10);

    if (questions > 1)
        return;

    size_t offset = kHeaderSize;

    if (questions == 1)
    {
        if (! mdns_name_skip (data, size, &offset) || ! fits (offset, 4, size))
            return;
        // Skips the question's four bytes of type and class.
        offset += 4;
    }

    mdns_records_parse (from, fromLength, data, size, &offset, mdns_entry_type::answer, answers, output);
    mdns_records_parse (from, fromLength, data, size, &offset, mdns_entry_type::authority, authorities, output);
    mdns_records_parse (from, fromLength, data, size, &offset, mdns_entry_type::additional, additionals, output);
}

// Writes the header, the name and the PTR question with the given class; e.g. class 0x8001 ends
// the message with the bytes 00 0C 80 01.
std::vector<uint8_t> mdns_query_build (const std::string& serviceType, uint16_t rclass)
{
    // Rejects names too long for the buffer; e.g. a 2040-character type gives 2057 > 2048 and the
    // empty message, which queryService logs as a send failure.
    if (serviceType.size() + 17 > kQueryCapacity)
        return {};

    std::vector<uint8_t> message (kQueryCapacity, 0);
    // Id, flags and the other counts stay zero; byte 5 is the low byte of the question count.
    message[5] = 1; // one question

    // The name gets the room that the header and the zero byte, type and class leave.
    uint8_t* end = mdns_name_write (message.data() + kHeaderSize, kQueryCapacity - kHeaderSize - 5, serviceType.data(), serviceType.size());
    // A name that mdns_name_write cannot fit in the room also yields the empty message.
    if (end == nullptr)
        return {};

    *end++ = 0;
    *end++ = static_cast<uint8_t> (kTypePtr);
    *end++ = static_cast<uint8_t> (rclass >> 8);
    *end++ = static_cast<uint8_t> (rclass & 0xFF);
    // The vector is cut to the bytes written, so only the message itself is sent.
    message.resize (static_cast<size_t> (end - message.data()));
    return message;
}

} // namespace mdns_cpp
