/*
 * Hands each fuzz input to the mDNS query-reply handler as one datagram, its sender picked by the
 * input's size.
 */
#include "FuzzSupport.h"
#include "mdns/query.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto sender = fuzz::senderFor (size);
    fuzz::CheckingOutput output;
    mdns_cpp::mdns_handle_query_reply (data, size, sender.address(), sender.length, output);
    return 0;
}
