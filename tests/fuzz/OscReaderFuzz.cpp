// The OSC datagram reader: anything that arrives at the reply port.

#include "ReplyReceiver.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto message = quorv::decodeOscMessage (data, size);
    if (! message.has_value())
        return 0;

    // What the decoder hands on must be what JUCE's own message allows: a valid address,
    // no more arguments than the datagram has room for, each readable as its type says.
    const auto address = message->getAddressPattern().toString();
    // (JUCE keeps an address without its trailing slashes, so "/" becomes the empty text.)
    if ((address.isNotEmpty() && ! address.startsWithChar ('/')) || static_cast<size_t> (message->size()) > size)
        std::abort();

    // Each argument's content came out of the datagram, so together they fit in it.
    size_t payload = 0;
    for (const auto& argument : *message)
    {
        if (argument.isFloat32() || argument.isInt32() || argument.isColour())
            payload += 4;
        else if (argument.isString())
            payload += static_cast<size_t> (argument.getString().getNumBytesAsUTF8()) + 1;
        else if (argument.isBlob())
            payload += argument.getBlob().getSize() + 4;
        else
            std::abort();
    }
    if (payload + static_cast<size_t> (address.getNumBytesAsUTF8()) > size)
        std::abort();
    return 0;
}
