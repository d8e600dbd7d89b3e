#pragma once

#include "mdns/basics.h"

#include <string>
#include <vector>

// The query side: replies in, one log line per record out. Nothing received is kept; discovery
// reads these lines, so their formats are an interface.
namespace mdns_cpp
{

// A reply to the services enumeration of executeDiscovery.
void mdns_handle_services_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output);

// A reply to the PTR question of queryService.
void mdns_handle_query_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output);

// Walks count records of one section from *offset and logs each. A record that does not fit
// ends the datagram: *offset then moves to its end, so that later sections read nothing.
void mdns_records_parse (const sockaddr* from, socklen_t fromLength, const void* data, size_t size, size_t* offset, mdns_entry_type entry, size_t count, Output& output);

// The log line(s) of one record.
int query_callback (Output& output,
                    const sockaddr* from,
                    socklen_t fromLength,
                    mdns_entry_type entry,
                    uint16_t queryId,
                    uint16_t rtype,
                    uint16_t rclass,
                    uint32_t ttl,
                    const void* data,
                    size_t size,
                    size_t nameOffset,
                    size_t nameLength,
                    size_t recordOffset,
                    size_t recordLength);

// The PTR question of queryService for one service type; empty when it does not fit.
std::vector<uint8_t> mdns_query_build (const std::string& serviceType, uint16_t rclass);

} // namespace mdns_cpp
