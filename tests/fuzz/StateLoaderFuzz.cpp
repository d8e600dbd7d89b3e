// The saved-state loader: any chunk a host may hand back. What it leaves must be a state the
// plug-in can save and load again unchanged.

#include "PluginFuzzSupport.h"

#include <cstdlib>

namespace
{
using I = quorv::AutomationParameterIndex;

quorv::CPlugin& instance()
{
    static const auto plugin = std::make_unique<quorv::CPlugin>();
    return *plugin;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzz::startJuce();
    instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = instance();
    auto& link = *quorv::CController::GetInstanceWithoutCreating();

    // Each chunk meets a controller that still targets the default address, so that the
    // stored address is always taken into account.
    link.SetIpAddress (quorv::DataChangeSource::Processor, OSC_DEFAULT_IP);
    p.setStateInformation (size > 0 ? data : nullptr, static_cast<int> (size));
    fuzz::checkParameters (p);

    const auto object = quorv::truncateToInt (p.m_paramObjectNumber->get());
    const auto layer = quorv::truncateToInt (p.m_paramLayerNum->get());
    if (object < 1 || object > 128 || layer < 1 || layer > 12 || p.m_paramCoordinate->getIndex() > 1)
        std::abort();
    if (p.m_oscOn.load() != (quorv::truncateToInt (p.m_paramOscOn->get()) == 1))
        std::abort();

    // The engine address is the default or another address an engine can have.
    const auto address = link.GetIpAddress();
    if (! quorv::parseEngineAddress (address).has_value())
        std::abort();

    // Saved and loaded again, the state stays as it is.
    juce::MemoryBlock saved, again;
    p.getStateInformation (saved);
    p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    p.getStateInformation (again);
    if (saved != again)
        std::abort();
    return 0;
}
