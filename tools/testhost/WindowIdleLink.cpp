#include "WindowIdleLink.h"

#include "ChildProcess.h"
#include "Distribution.h"
#include "HostChecks.h"
#include "PluginWindow.h"
#include "SerialisingHost.h"
#include "XPointer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReverbOn = 10;
constexpr int kEnginePort = 5341;
constexpr int kReplyPort = 5342;

// The reverb "on" switch's centre in the plug-in's view.
const juce::Point<int> kReverbOnSwitch { 485 + 29, 201 + 14 };

// A gesture of the window's ends nine 50 ms ticks after its last change; the rest is room for a
// loaded machine.
constexpr auto kEndBound = 3s;

// The link's quiet start after the instance's controller is made (46 ticks of 50 ms), and a
// margin: the click comes after it, so that the figures are those of the idle link alone.
constexpr auto kQuietStart = 2800ms;

void say (const juce::String& text)
{
    std::cout << "window-idle-link | " << text << std::endl;
}

// Whether another process holds the UDP port on every address: a bind of our own, without port
// reuse, finds it in use.
bool portHeldElsewhere (int port)
{
    const int handle = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (handle < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    const bool inUse = ::bind (handle, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 && errno == EADDRINUSE;
    ::close (handle);
    return inUse;
}
} // namespace

int runWindowIdleLink (const juce::File& bundle, const juce::File& engineProgram)
{
    CheckReport report;
    const WindowRun run (report, "window-idle-link");
    const auto finish = [&] { return run.finish(); };

    if (! run.expectDisplay())
        return finish();

    // The engine stand-in stands for the other program: it takes the reply port before the
    // instance's controller is made.
    qtools::ChildProcess holder ({ "setpriv", "--pdeathsig", "TERM", engineProgram.getFullPathName().toStdString(), "--port", std::to_string (kReplyPort), "--mode", "silent", "--no-datagrams" });
    const bool held = holder.isRunning() && holder.waitForText ("listening on").has_value() && portHeldElsewhere (kReplyPort);
    if (! report.expect (held, "window-idle-link: another process holds the reply port, UDP " + juce::String (kReplyPort), held ? juce::String() : "the engine stand-in did not take it: " + engineProgram.getFullPathName()))
        return finish();

    // Whatever the plug-in sends to the engine on loopback arrives here.
    juce::DatagramSocket enginePort;
    const bool bound = enginePort.bindToPort (kEnginePort, "127.0.0.1");
    if (! report.expect (bound, "window-idle-link: the engine's port on loopback, UDP " + juce::String (kEnginePort), bound ? juce::String() : "in use"))
        return finish();

    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "window-idle-link: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return finish();

    auto plugin = host.createInstance();
    const auto created = Clock::now();
    if (! report.expect (plugin != nullptr, "window-idle-link: an instance", host.getError()))
        return finish();
    plugin->prepareToPlay (48000.0, 512);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    if (! report.expect (editor != nullptr && showPluginWindow (*editor, "Quorvane window with an idle link", 30s), "window-idle-link: the window is shown with the plug-in's view embedded"))
        return finish();

    GestureTally gestures (*plugin);
    pumpFor (std::chrono::duration_cast<std::chrono::milliseconds> (std::max (Clock::duration::zero(), created + kQuietStart - Clock::now())));

    // The view may not take input at once after it is mapped: click until the switch turns.
    const float before = hostValue (*plugin, kReverbOn);
    Clock::time_point clicked;
    bool turned = false;
    juce::String error;
    for (const auto deadline = Clock::now() + 30s; ! turned && Clock::now() < deadline;)
    {
        clicked = Clock::now();
        if (! clickAt (onScreen (*editor, kReverbOnSwitch), error))
            break;
        turned = pumpUntil ([&] { return hostValue (*plugin, kReverbOn) != before; }, 2s);
    }
    if (report.expect (turned, "window-idle-link: a click on the reverb \"on\" switch turns \"reverb on\" in the host", turned ? juce::String() : error.isNotEmpty() ? error
                                                                                                                                                                     : "it stayed " + juce::String (before)))
    {
        pumpUntil ([&] { return gestures.heard (kReverbOn, false, clicked).has_value(); }, std::chrono::duration_cast<std::chrono::milliseconds> (clicked + kEndBound - Clock::now()));
        const auto began = gestures.heard (kReverbOn, true, clicked);
        const auto ended = gestures.heard (kReverbOn, false, clicked);
        const auto after = [&] (const std::optional<Clock::time_point>& at) {
            return at.has_value() ? "+" + juce::String (juce::roundToInt (qtools::millisecondsBetween (clicked, *at))) + " ms" : juce::String ("never");
        };
        say ("from the click, with the reply port held by another process: beginEdit of \"reverb on\" " + after (began) + ", endEdit " + after (ended) + " (watched for " + juce::String ((int) std::chrono::duration_cast<std::chrono::seconds> (kEndBound).count()) + " s)");
        report.expect (began.has_value(), "window-idle-link: the host hears beginEdit of \"reverb on\"");
        report.expect (began.has_value() && ended.has_value() && *ended >= *began, "window-idle-link: the host hears endEdit of \"reverb on\" after its beginEdit, within 3 s of the click");
    }
    report.expect (gestures.endedWithoutBegin().isEmpty(), "window-idle-link: the host could pair every endEdit with a beginEdit", gestures.endedWithoutBegin().joinIntoString (", "));

    int datagrams = 0;
    char datagram[2048];
    while (enginePort.waitUntilReady (true, 0) == 1 && enginePort.read (datagram, (int) sizeof (datagram), false) > 0)
        ++datagrams;
    report.expect (datagrams == 0, "window-idle-link: the link stays idle: nothing reached the engine's port on loopback", datagrams == 0 ? juce::String() : juce::String (datagrams) + " datagrams did");

    editor.reset();
    plugin->releaseResources();
    return finish();
}
