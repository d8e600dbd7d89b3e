/*
 * Hands each fuzz input to the mDNS query handler as one datagram, answering for one fixed
 * advertised service, with the sender picked from the input's size.
 */
#include "FuzzSupport.h"
#include "mdns/responder.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Built on the first call and kept for the whole run, so every input meets the same service.
    static const auto service = [] {
        mdns_cpp::AdvertisedService s;
        s.service_type = "_qvplugin._udp.local.";
        s.host_name = "studio";
        s.address_ipv4 = htonl (0xC0A80101);
        s.address_ipv6 = std::array<uint8_t, 16> { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        s.port = 5342;
        return s;
    }();

    const auto sender = fuzz::senderFor (size);
    fuzz::CheckingOutput output;
    mdns_cpp::mdns_handle_query (data, size, sender.address(), sender.length, service, output);
    return 0;
}
