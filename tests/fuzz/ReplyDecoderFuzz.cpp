// The reply decoder: a datagram from the engine's address, through the reader, into the
// controller with instances registered. The first input byte sets the instances up, so that
// the decoder's tests of osc on, pair on and layer are reached; the rest is the datagram.

#include "PluginFuzzSupport.h"

namespace
{
using I = quorv::AutomationParameterIndex;

struct Instances
{
    // Object numbers 1, 2 and 3 in registration order.
    std::unique_ptr<quorv::CPlugin> plugins[3] = { std::make_unique<quorv::CPlugin>(), std::make_unique<quorv::CPlugin>(), std::make_unique<quorv::CPlugin>() };
};

Instances& instances()
{
    static Instances all;
    return all;
}

// Activated as a host activates what it has set up: only then do the engine's changes reach them.
void activate (Instances& all)
{
    for (auto& p : all.plugins)
        p->prepareToPlay (48000.0, 512);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzz::startJuce();
    activate (instances());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const uint8_t setup = data[0];
    auto& plugins = instances().plugins;
    for (size_t k = 0; k < 3; ++k)
    {
        auto& p = *plugins[k];
        p.SetParameterValue (quorv::DataChangeSource::Processor, I::OscOn, (setup >> k) & 1 ? 1.0f : 0.0f);
        p.SetParameterValue (quorv::DataChangeSource::Processor, I::PairOn, (setup >> (k + 3)) & 1 ? 1.0f : 0.0f);
        p.SetParameterValue (quorv::DataChangeSource::Processor, I::LayerNum, static_cast<float> (1 + ((setup >> 6) + k) % 3));
    }

    if (const auto message = quorv::decodeOscMessage (data + 1, size - 1))
        quorv::CController::GetInstanceWithoutCreating()->oscMessageReceived (*message);

    for (auto& p : plugins)
        fuzz::checkParameters (*p);
    return 0;
}
