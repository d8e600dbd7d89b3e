/*
 * Answers mDNS queries for one advertised service. mdns_handle_query checks the header, walks the
 * questions (twice when a services question might sit in a flagged or multi-question datagram) and
 * passes each question whose masked class is IN to service_callback. service_callback logs it and,
 * for a PTR question naming the services enumeration or the service's own type, builds an answer
 * with PacketWriter and hands it to Output. PacketWriter keeps one fixed buffer and a sticky
 * failure flag, so a builder writes every part unchecked and sends only if ok() holds at the end.
 * Answers compress names with pointers to offsets inside the same buffer, so their write order
 * matters.
 */
#include "mdns/responder.h"

#include "mdns/logger.h"

#include <cstring>
#include <string_view>

namespace mdns_cpp
{

namespace
{
// Size of every answer buffer; service_callback checks name lengths against it before building,
// and PacketWriter voids anything longer.
constexpr size_t kAnswerCapacity = 256;
// Compared with the decoded PTR question name to recognise the services enumeration.
constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";
// Copied verbatim as the TXT record's data; its size is written as that record's data length.
constexpr std::array<uint8_t, 8> kTxtData { 0x07, 'a', 's', 'd', 'f', '=', '1', 0x00 };

// Builds a message in a fixed buffer; once a part does not fit, the whole message is void.
class PacketWriter
{
public:
    // Big-endian: 0x1234 goes out as 0x12 then 0x34.
    void u16 (uint16_t value)
    {
        const uint8_t bytes[2] { static_cast<uint8_t> (value >> 8), static_cast<uint8_t> (value & 0xFF) };
        raw (bytes, sizeof (bytes));
    }

    // Two big-endian halves, high half first.
    void u32 (uint32_t value)
    {
        u16 (static_cast<uint16_t> (value >> 16));
        u16 (static_cast<uint16_t> (value & 0xFFFF));
    }

    void raw (const uint8_t* data, size_t count)
    {
        // used never exceeds kAnswerCapacity, so the subtraction cannot wrap; once failed, every
        // later write is dropped and used stays where the first overflow found it.
        if (failed || count > kAnswerCapacity - used)
        {
            failed = true;
            return;
        }
        std::memcpy (buffer.data() + used, data, count);
        used += count;
    }

    // A name compression pointer: top two bits set and a 14-bit offset; every target here lies
    // inside the 256-byte buffer, so the mask drops nothing.
    void pointer (size_t target) { u16 (static_cast<uint16_t> (0xC000 | (target & 0x3FFF))); }

    // Writes a whole name from its text; mdns_name_write returns the end of what it wrote or null
    // when it does not fit, which advance turns into failure.
    void name (const std::string& text) { advance (mdns_name_write (cursor(), kAnswerCapacity - used, text.data(), text.size())); }

    // Writes only the labels of text; callers follow it with a pointer that ends the name.
    void labels (const std::string& text) { advance (mdns_labels_write (cursor(), kAnswerCapacity - used, text.data(), text.size())); }

    // Leaves room for a record's data length, to be filled in by endRecord.
    size_t beginRecord()
    {
        // A length field that itself does not fit voids the message like any other part.
        u16 (0);
        return used;
    }

    void endRecord (size_t dataStart)
    {
        if (failed)
            return;
        // Example: data starting at 40 with used at 62 stores 22 in bytes 38 and 39. Skipped when
        // failed, since the message is never sent.
        const auto length = static_cast<uint16_t> (used - dataStart);
        buffer[dataStart - 2] = static_cast<uint8_t> (length >> 8);
        buffer[dataStart - 1] = static_cast<uint8_t> (length & 0xFF);
    }

    size_t offset() const noexcept { return used; }
    bool ok() const noexcept { return ! failed; }
    const uint8_t* data() const noexcept { return buffer.data(); }

private:
    uint8_t* cursor() noexcept { return buffer.data() + used; }

    void advance (uint8_t* end)
    {
        if (failed || end == nullptr)
        {
            failed = true;
            return;
        }
        // end points into buffer, so its distance from the start is the new fill level.
        used = static_cast<size_t> (end - buffer.data());
    }

    std::array<uint8_t, kAnswerCapacity> buffer {};
    size_t used = 0;
    bool failed = false;
};

// Answers the services enumeration: the header counts one question and one answer, the question is
// copied from mdns_services_query, and the answer's name points back at that question's name at
// offset 12. The answer is a PTR with TTL 10 whose data is the service type, sent back to the
// sender only.
void sendServicesAnswer (const AdvertisedService& service, Output& output)
{
    PacketWriter packet;
    packet.u16 (0);
    packet.u16 (kFlagsResponse);
    packet.u16 (1);
    packet.u16 (1);
    // Authority and additional counts, both zero, in one 32-bit write.
    packet.u32 (0);
    packet.raw (mdns_services_query.data() + kHeaderSize, mdns_services_query.size() - kHeaderSize);
    packet.pointer (kHeaderSize);
    packet.u16 (kTypePtr);
    packet.u16 (kClassIn);
    packet.u32 (10);
    const auto data = packet.beginRecord();
    packet.name (service.service_type);
    packet.endRecord (data);

    if (packet.ok())
        output.send (packet.data(), packet.offset(), Output::Destination::sender);
}

// Answers a PTR question for the service's own type with a PTR to the instance, plus SRV, address
// and TXT records as additional records. A unicast answer echoes the query id and the question,
// uses TTL 10 and goes to the sender; a multicast one has id 0, no question, TTL 60 and goes to
// the group.
void sendServiceAnswer (const AdvertisedService& service, bool unicast, uint16_t queryId, Output& output)
{
    const uint16_t answerClass = unicast ? static_cast<uint16_t> (kUnicastResponse | kClassIn) : kClassIn;
    const uint32_t ttl = unicast ? 10 : 60;
    const bool hasIpv4 = service.address_ipv4 != 0;
    const bool hasIpv6 = service.address_ipv6.has_value();

    PacketWriter packet;
    packet.u16 (unicast ? queryId : 0);
    packet.u16 (kFlagsResponse);
    packet.u16 (unicast ? 1 : 0);
    packet.u16 (1);
    packet.u16 (0);
    // Additional records: SRV and TXT always, plus one per address present; IPv4 alone gives 3.
    packet.u16 (static_cast<uint16_t> (2 + (hasIpv4 ? 1 : 0) + (hasIpv6 ? 1 : 0)));

    // The service type is written once, at offset 12, and pointed at from then on.
    size_t typeEnd = 0;
    // The unicast form carries the question, so its type and class follow the name and the
    // answer's name is then a pointer back to it; the multicast form uses the written name as the
    // answer's own name.
    if (unicast)
    {
        packet.name (service.service_type);
        typeEnd = packet.offset();
        packet.u16 (kTypePtr);
        packet.u16 (answerClass);
        packet.pointer (kHeaderSize);
    }
    else
    {
        packet.name (service.service_type);
        typeEnd = packet.offset();
    }

    packet.u16 (kTypePtr);
    packet.u16 (answerClass);
    packet.u32 (ttl);
    // The PTR data, the host name's labels plus a pointer to the type, is the instance name;
    // instance marks its start so the SRV and TXT records can point at it.
    const auto instance = packet.beginRecord();
    packet.labels (service.host_name);
    packet.pointer (kHeaderSize);
    packet.endRecord (instance);

    // "local." is the last 7 bytes of the service type's name.
    const size_t localLabel = typeEnd - 7;

    // The SRV record is named by the instance name.
    packet.pointer (instance);
    packet.u16 (kTypeSrv);
    packet.u16 (answerClass);
    packet.u32 (ttl);
    const auto srv = packet.beginRecord();
    // Priority and weight zero, then the port.
    packet.u16 (0);
    packet.u16 (0);
    packet.u16 (service.port);
    // target is where the host's labels begin, the name both address records point at.
    const auto target = packet.offset();
    packet.labels (service.host_name);
    // localLabel is typeEnd minus 7: one length byte, the five letters of local and the closing
    // zero byte. It relies on service_type being written in full and ending with that label, so
    // the target reads as the host name under local.
    packet.pointer (localLabel);
    packet.endRecord (srv);

    if (hasIpv4)
    {
        packet.pointer (target);
        packet.u16 (kTypeA);
        packet.u16 (answerClass);
        packet.u32 (ttl);
        packet.u16 (4);
        // Copies the four bytes as they lie in memory; the field already holds network order, so
        // no swap is made.
        packet.raw (reinterpret_cast<const uint8_t*> (&service.address_ipv4), 4);
    }

    if (hasIpv6)
    {
        packet.pointer (target);
        packet.u16 (kTypeAaaa);
        packet.u16 (answerClass);
        packet.u32 (ttl);
        packet.u16 (16);
        packet.raw (service.address_ipv6->data(), service.address_ipv6->size());
    }

    // TXT record, also named by the instance name; its length is written directly since the data
    // is fixed.
    packet.pointer (instance);
    packet.u16 (kTypeTxt);
    packet.u16 (answerClass);
    packet.u32 (ttl);
    packet.u16 (static_cast<uint16_t> (kTxtData.size()));
    packet.raw (kTxtData.data(), kTxtData.size());

    // Any overflow anywhere leaves ok() false, and nothing is sent.
    if (packet.ok())
        output.send (packet.data(), packet.offset(), unicast ? Output::Destination::sender : Output::Destination::group);
}

// Walks the questions. With emit false it only looks for a services question in a datagram
// that may not carry one, and returns false when it finds it.
bool walkQuestions (const uint8_t* bytes, size_t size, const sockaddr* from, socklen_t fromLength, const AdvertisedService& service, Output& output, bool emit)
{
    // Id at byte 0, flags at 2 and question count at 4; the caller has already checked that the
    // header fits.
    const uint16_t queryId = mdns_read_u16 (bytes);
    const uint16_t flags = mdns_read_u16 (bytes + 2);
    const uint16_t questions = mdns_read_u16 (bytes + 4);
    size_t offset = kHeaderSize;

    for (uint16_t question = 0; question < questions; ++question)
    {
        const size_t nameOffset = offset;
        // Where the name starts inside mdns_services_query, the reference each question is
        // compared against.
        size_t servicesOffset = kHeaderSize;

        if (mdns_string_equal (bytes, size, &offset, mdns_services_query.data(), mdns_services_query.size(), &servicesOffset))
        {
            // A services question found beside others or in a flagged datagram makes the caller
            // drop it all. A plain single-question datagram skips the first pass, so the emitting
            // pass never returns here.
            if (flags != 0 || questions != 1)
                return false;
        }
        else if (! mdns_name_skip (bytes, size, &offset))
        {
            // An unreadable name ends the walk; true keeps the first pass from dropping the
            // datagram, so the questions before it are still handled.
            return true;
        }

        // Type and class are read right after, so both branches leave offset past the name.
        const size_t nameLength = offset - nameOffset;
        if (size - offset < 4)
            return true;

        const uint16_t rtype = mdns_read_u16 (bytes + offset);
        const uint16_t rclass = mdns_read_u16 (bytes + offset + 2);
        offset += 4;

        // Only class IN after masking with kClassMask is handled; any other class ends the walk,
        // so later questions are neither checked nor answered.
        if ((rclass & kClassMask) != kClassIn)
            return true;

        // The name's offset and length are passed as the record's as well, and TTL as 0.
        if (emit)
            service_callback (output, from, fromLength, mdns_entry_type::answer, queryId, rtype, rclass, 0, bytes, size, nameOffset, nameLength, nameOffset, nameLength, service);
    }

    return true;
}
} // namespace

void mdns_handle_query (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, const AdvertisedService& service, Output& output)
{
    // Anything shorter than the header is ignored.
    if (data == nullptr || size < kHeaderSize)
        return;

    const auto* bytes = static_cast<const uint8_t*> (data);
    const uint16_t flags = mdns_read_u16 (bytes + 2);
    const uint16_t questions = mdns_read_u16 (bytes + 4);

    // With no questions there is nothing to log or answer.
    if (questions == 0)
        return;

    // A services question is only valid alone in a plain query; then the whole datagram goes.
    if ((flags != 0 || questions != 1) && ! walkQuestions (bytes, size, from, fromLength, service, output, false))
        return;

    walkQuestions (bytes, size, from, fromLength, service, output, true);
}

int service_callback (Output& output,
                      const sockaddr* from,
                      socklen_t fromLength,
                      mdns_entry_type /*entry*/,
                      uint16_t queryId,
                      uint16_t rtype,
                      uint16_t rclass,
                      uint32_t /*ttl*/,
                      const void* data,
                      size_t size,
                      size_t nameOffset,
                      size_t nameLength,
                      size_t /*recordOffset*/,
                      size_t /*recordLength*/,
                      const AdvertisedService& service)
{
    char senderBuffer[kSenderCapacity];
    // The sender's address text starts every log line.
    const auto sender = addressToString (senderBuffer, sizeof (senderBuffer), from, fromLength);
    char nameBuffer[kNameCapacity];

    if (rtype == kTypeSrv)
    {
        // SRV questions are only logged, never answered.
        const auto length = mdns_name_read (data, size, nameOffset, nameBuffer, sizeof (nameBuffer));
        output.log (sender + " : question SRV  " + std::string (nameBuffer, length) + "\n");
        return 0;
    }

    if (rtype != kTypePtr)
        return 0;

    size_t length = 0;
    // The name is read only when it is at least two bytes and lies inside the datagram; nameOffset
    // is checked first so size - nameOffset cannot wrap. Otherwise name stays empty, matches
    // neither case below, and only the question line is logged.
    if (nameLength >= 2 && nameOffset <= size && nameLength <= size - nameOffset)
        length = mdns_name_read (data, size, nameOffset, nameBuffer, sizeof (nameBuffer));
    const std::string_view name (nameBuffer, length);

    output.log (sender + " : question PTR " + std::string (name) + "\n");

    if (name == kServicesName)
    {
        output.log ("  --> answer " + service.service_type + " \n");
        // The packet is built only when the type name fits this bound; otherwise the answer line
        // is still logged but nothing is sent.
        if (service.service_type.size() + 78 <= kAnswerCapacity)
            sendServicesAnswer (service, output);
    }
    else if (name == service.service_type)
    {
        // The unicast-response bit of the question's class picks the reply form.
        const bool unicast = (rclass & kUnicastResponse) != 0;
        output.log ("  --> answer " + service.host_name + "." + service.service_type + " port " + std::to_string (service.port) + " (" + (unicast ? "unicast" : "multicast") + ")\n");
        // Same rule, counting both names.
        if (service.host_name.size() + service.service_type.size() + 44 <= kAnswerCapacity)
            sendServiceAnswer (service, unicast, queryId, output);
    }

    // Always 0.
    return 0;
}

} // namespace mdns_cpp
