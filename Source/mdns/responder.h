#pragma once

#include "mdns/basics.h"

#include <array>
#include <optional>
#include <string>

// The responder's answers: one received datagram in, log lines and answer packets out.
namespace mdns_cpp
{

// What the responder advertises, fixed for the life of one service thread.
struct AdvertisedService
{
    std::string service_type;
    std::string host_name;
    uint32_t address_ipv4 = 0; // network order; 0 means none
    std::optional<std::array<uint8_t, 16>> address_ipv6;
    uint16_t port = 0;
};

// Handles one datagram received on a responder socket: each question of an RFC 6762 query
// goes to service_callback.
void mdns_handle_query (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, const AdvertisedService& service, Output& output);

// Logs one question and answers PTR questions for the services enumeration and for our type.
int service_callback (Output& output,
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
                      size_t recordLength,
                      const AdvertisedService& service);

} // namespace mdns_cpp
