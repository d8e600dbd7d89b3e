/*
 * Loads a plug-in module's binary with dlopen and reads its VST3 factory directly, filling a
 * FactoryProbeResult. probeFactory resolves the three exported entry points and calls ModuleEntry
 * with the handle. It then copies the factory's info and one entry per class, using the extended
 * class info when IPluginFactory2 is offered and the plain one otherwise. Finally it releases the
 * interfaces, calls ModuleExit and unloads the module. hexBytes formats a class id for reports.
 */
#include "FactoryProbe.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The SDK's own headers are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/base/ipluginbase.h>
#pragma GCC diagnostic pop

#include <dlfcn.h>

#include <cstdio>

namespace
{
// Stops at the first zero byte or at the array's end. A field filled to its full size without a
// terminator therefore yields N characters and is never read past.
template <size_t N>
std::string fixedText (const char (&text)[N])
{
    size_t length = 0;
    while (length < N && text[length] != 0)
        ++length;
    return std::string (text, length);
}
} // namespace

std::string hexBytes (const std::array<uint8_t, 16>& bytes)
{
    std::string out;
    // Room for a space, two hex digits and the terminator. The first byte gets no leading space,
    // so 16 bytes give 2 + 15 × 3 = 47 characters.
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf (pair, sizeof (pair), i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

FactoryProbeResult probeFactory (const std::string& moduleBinaryPath)
{
    using namespace Steinberg;

    FactoryProbeResult result;

    // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here with dlerror's
    // text. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* handle = dlopen (moduleBinaryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* why = dlerror();
        result.error = std::string ("dlopen failed: ") + (why != nullptr ? why : "unknown");
        return result;
    }

    using EntryFn = bool (*) (void*);
    using ExitFn = bool (*)();
    using FactoryFn = IPluginFactory* (*) ();

    auto moduleEntry = reinterpret_cast<EntryFn> (dlsym (handle, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<ExitFn> (dlsym (handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFn> (dlsym (handle, "GetPluginFactory"));

    // Each entry point is recorded as it is found, so a failed probe still reports which ones the
    // module does export.
    if (moduleEntry != nullptr)
        result.exportedEntryPoints.push_back ("ModuleEntry");
    if (moduleExit != nullptr)
        result.exportedEntryPoints.push_back ("ModuleExit");
    if (getFactory != nullptr)
        result.exportedEntryPoints.push_back ("GetPluginFactory");

    if (moduleEntry == nullptr || moduleExit == nullptr || getFactory == nullptr)
    {
        result.error = "the bundle does not export ModuleEntry, ModuleExit and GetPluginFactory";
        dlclose (handle);
        return result;
    }

    if (! moduleEntry (handle))
    {
        result.error = "ModuleEntry failed";
        dlclose (handle);
        return result;
    }

    if (auto* factory = getFactory())
    {
        PFactoryInfo info {};
        if (factory->getFactoryInfo (&info) == kResultOk)
        {
            result.vendor = fixedText (info.vendor);
            result.url = fixedText (info.url);
            result.email = fixedText (info.email);
            result.flags = info.flags;
        }

        IPluginFactory2* factory2 = nullptr;
        // factory2 stays null when the interface is not offered, and then every class falls back
        // to the plain info.
        factory->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&factory2));

        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            FactoryClassInfo entry;
            PClassInfo2 info2 {};

            // The plain fallback fills only id, cardinality, category and name, leaving the other
            // strings empty. If both calls fail, the entry is still added with an all-zero id.
            if (factory2 != nullptr && factory2->getClassInfo2 (i, &info2) == kResultOk)
            {
                std::copy (std::begin (info2.cid), std::end (info2.cid), entry.cid.begin());
                entry.cardinality = info2.cardinality;
                entry.category = fixedText (info2.category);
                entry.name = fixedText (info2.name);
                entry.subCategories = fixedText (info2.subCategories);
                entry.vendor = fixedText (info2.vendor);
                entry.version = fixedText (info2.version);
                entry.sdkVersion = fixedText (info2.sdkVersion);
            }
            else
            {
                PClassInfo plainInfo {};
                if (factory->getClassInfo (i, &plainInfo) == kResultOk)
                {
                    std::copy (std::begin (plainInfo.cid), std::end (plainInfo.cid), entry.cid.begin());
                    entry.cardinality = plainInfo.cardinality;
                    entry.category = fixedText (plainInfo.category);
                    entry.name = fixedText (plainInfo.name);
                }
            }

            result.classes.push_back (entry);
        }

        if (factory2 != nullptr)
            factory2->release();
        factory->release();
        result.loaded = true;
    }
    else
    {
        result.error = "GetPluginFactory returned no factory";
    }

    // Runs whenever ModuleEntry succeeded, also when no factory came back, and always before
    // dlclose.
    moduleExit();
    dlclose (handle);
    return result;
}
