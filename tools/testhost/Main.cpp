/*
 * Parses the test host's command line and runs one command: the first argument names it, the
 * arguments after it are checked for count and form, and the matching run function gives the
 * process's exit code. A usage error, or no arguments at all, prints the help and exits with 2,
 * while an explicit help request exits with 0. The check and window commands print their pass and
 * fail counts and exit with 0 only when nothing failed; every other command returns what its run
 * function returns. The three commands that repeat a host path share readRunOption for "--tries"
 * and "--keep-going", and every path argument is resolved against the working directory.
 */
#include "Abuse.h"
#include "Careless.h"
#include "Churn.h"
#include "Demo.h"
#include "DragDeactivation.h"
#include "HostChecks.h"
#include "Serialised.h"
#include "WindowCheck.h"
#include "WindowCloseLoad.h"
#include "WindowIdleLink.h"

#include <iostream>

namespace
{
// Writes the usage text to standard output. The text is split into two writes so that the
// serialised command's scenario names, which come from serialisedScenarios(), appear inside that
// command's entry.
void printHelp()
{
    std::cout << "quorvane-testhost: loads the Quorvane VST3 bundle as a DAW would and checks it.\n"
                 "\n"
                 "Usage:\n"
                 "  quorvane-testhost check <path to Quorvane-V2.01.vst3>\n"
                 "      Runs every host check and prints one line per check. Exit code 0 when all pass.\n"
                 "  quorvane-testhost demo <path to Quorvane-V2.01.vst3> <path to quorvane-engine>\n"
                 "      Plays a short session against the engine stand-in: automation out, the engine's\n"
                 "      changes back, every datagram shown. Run it in a private network namespace.\n"
                 "  quorvane-testhost discover <path to Quorvane-V2.01.vst3> [seconds]\n"
                 "      Waits until discovery makes the plug-in target an engine; prints its address and\n"
                 "      the time from the controller's start (default limit 30 s).\n"
                 "  quorvane-testhost latency <path to Quorvane-V2.01.vst3> [changes]\n"
                 "      Times host parameter changes to their datagram at the engine's port (default 300).\n"
                 "  quorvane-testhost abuse <path to Quorvane-V2.01.vst3> [seconds]\n"
                 "      Abuses the plug-in as a careless host would (default 10 s): random automation (also\n"
                 "      not a number, infinite or beyond 0..1) while audio runs, random state chunks (also\n"
                 "      with broken JUCE trailers), editors opened and closed, while the engine stand-in\n"
                 "      checks every message it receives; then checks a state round trip, broken trailers\n"
                 "      and wild automation through both host roads. Binds the engine's port; run it in a\n"
                 "      private network namespace.\n"
                 "  quorvane-testhost careless <path to Quorvane-V2.01.vst3>\n"
                 "      Hands the plug-in what a corrupt project or a careless host does, each case in a\n"
                 "      child process of its own (careless-case <bundle> <case>), so that a crash or a hang\n"
                 "      is a failure: saved states whose JUCE trailer holds a corrupt tree (the plug-in's\n"
                 "      fields must load within a second and 64 MB) or a saved bypass (it must load), and\n"
                 "      blocks of 1 to 65,536 samples after preparing 256 (bit for bit, with the last\n"
                 "      note-on selecting the snapshot). Prints the time and memory each case took.\n"
                 "  quorvane-testhost churn <path to Quorvane-V2.01.vst3> <path to quorvane-engine> [seconds]\n"
                 "      Adds and removes one instance at a time on the main thread, keeping 4 others, while\n"
                 "      the engine stand-in floods the plug-in with 20000 replies/s for objects 1-16 and the\n"
                 "      master values (default 30 s); then removes them all under the flood. Run it in a\n"
                 "      private network namespace.\n"
                 "  quorvane-testhost serialised <path to Quorvane-V2.01.vst3> <path to quorvane-engine> [seconds]\n"
                 "                    [--scenario NAME]... [--tries N] [--keep-going]\n"
                 "      A host that serialises its parameter model: its performEdit, beginEdit and endEdit take\n"
                 "      a lock of its own, which its main thread also holds around its calls into the plug-in,\n"
                 "      while the engine stand-in floods the plug-in with replies. Every host call must return\n"
                 "      within 10 s, a save must store the link's address, the host must be able to pair every\n"
                 "      gesture and have none left open at the end of a scenario, and an engine value planned\n"
                 "      for an instance before the host loads another object into it must not reach it after\n"
                 "      the load; the audio thread's stalls while the host holds its lock are figures\n"
                 "      (seconds: how long audio plays with those holds, and how long a load storm lasts,\n"
                 "      default 3). --scenario runs only the\n"
                 "      named ones (default: all, in this order); --tries sets the tries of each host path\n"
                 "      (default 6; the calls from inside the host's handlers, half as many). A watchdog ends\n"
                 "      the run with exit code 3 when a call hangs; with --keep-going, the plug-in's thread\n"
                 "      gives up on the host's lock after 10 s instead, so that a run counts every deadlock\n"
                 "      (the watchdog then ends only what that does not free, after 30 s). Run it in a private\n"
                 "      network namespace. The scenarios:\n";
    // Each scenario name is indented eight spaces so that it sits under the serialised entry's
    // text.
    for (const auto& line : serialisedScenarios())
        std::cout << "        " << line << "\n";
    std::cout << "  quorvane-testhost window <path to Quorvane-V2.01.vst3> [--engine-record FILE] [--timeout SECONDS]\n"
                 "      Opens the plug-in's window on the X display named by DISPLAY, checks its size and\n"
                 "      that the host cannot resize it, and drags the first ball with the real pointer\n"
                 "      (xdotool). With the engine stand-in's record, also waits until the stand-in has\n"
                 "      received the dragged position, and types into the level field with real keys: a\n"
                 "      lone \"-\" must send nothing, \"-12\" must arrive. Exit code 0 when all pass.\n"
                 "  quorvane-testhost drag-deactivation <path to Quorvane-V2.01.vst3> <path to quorvane-engine>\n"
                 "                    [--tries N] [--keep-going] [--snapshot-ms MS]\n"
                 "      Opens the plug-in's window on the X display named by DISPLAY in a host that serialises\n"
                 "      its parameter model under a lock of its own (as serialised does), and drags the width\n"
                 "      knob with the real pointer (xdotool) while a second host thread deactivates and\n"
                 "      reactivates the instance under that lock, N times (default 30). Before each\n"
                 "      deactivation the engine stand-in moves the object, so that \"x\" has a gesture open, and\n"
                 "      the host's endEdit of \"x\" on the deactivating thread takes MS (default 50). Every host call must\n"
                 "      return within 5 s (a watchdog ends the run with exit code 3) and the host must be able to\n"
                 "      pair every gesture; with --keep-going, the plug-in's thread gives up on the host's lock\n"
                 "      after 5 s instead, so that a run counts every deadlock. Run it in a private network\n"
                 "      namespace.\n"
                 "  quorvane-testhost window-idle-link <path to Quorvane-V2.01.vst3> <path to quorvane-engine>\n"
                 "      Starts the engine stand-in on the engine's reply port (UDP 5342), as another process\n"
                 "      holding it, then opens the plug-in's window on the X display named by DISPLAY, with\n"
                 "      the instance activated, and clicks the reverb \"on\" switch with the real pointer\n"
                 "      (xdotool): the host must hear the gesture begin and end within 3 s of the click (both\n"
                 "      times are printed), and nothing may reach the engine's port on loopback. Run it in a\n"
                 "      private network namespace.\n"
                 "  quorvane-testhost window-close-load <path to Quorvane-V2.01.vst3> <path to quorvane-engine>\n"
                 "                    [--tries N] [--keep-going]\n"
                 "      Opens the plug-in's window on the X display named by DISPLAY in a host that serialises\n"
                 "      its parameter model under a lock of its own (as serialised does), N times (default 4):\n"
                 "      types an object number into the stepper's field with real keys (xdotool), closes the\n"
                 "      window at once and, while the number's gesture is still open, loads a state with\n"
                 "      another object number under the host's lock, once the plug-in's thread waits for that\n"
                 "      lock (or 600 ms after the gesture began). Every host call must return within 5 s (a\n"
                 "      watchdog ends the run with exit code 3), the load's number must hold, and the host must\n"
                 "      be able to pair every gesture and have none open after a try; with --keep-going, the\n"
                 "      plug-in's thread gives up on the host's lock after 5 s instead, so that a run counts\n"
                 "      every deadlock. Run it in a private network namespace.\n"
                 "  quorvane-testhost --help\n";
}

// Reads the option at args[i] if it is one that every repeated run takes ("--tries N",
// "--keep-going"), and moves i past its value.
bool readRunOption (const juce::StringArray& args, int& i, int& tries, bool& keepGoing)
{
    // "--tries" is taken only when a value follows it and that value parses to a positive number,
    // so "--tries 0" or "--tries x" returns false and the caller ends with the help text and exit
    // code 2. For example, "--tries 5" at i = 3 sets tries to 5 and leaves i at 4.
    if (args[i] == "--tries" && i + 1 < args.size() && args[i + 1].getIntValue() > 0)
        tries = args[++i].getIntValue();
    else if (args[i] == "--keep-going")
        keepGoing = true;
    else
        return false;
    // On true, i points at the last argument consumed, and the caller's loop increment then moves
    // past it.
    return true;
}

// A path as given on the command line, relative to the working directory.
juce::File fileArg (const juce::String& arg)
{
    // An absolute path given on the command line is kept as it is; only a relative one is joined
    // to the working directory.
    return juce::File::getCurrentWorkingDirectory().getChildFile (arg);
}
} // namespace

int main (int argc, char* argv[])
{
    // Keeps JUCE's GUI side set up for the whole of main, including its message manager, whose
    // loop the checks pump and on which the plug-in windows open.
    const juce::ScopedJuceInitialiser_GUI juce;

    // argv[0] is skipped, so args[0] is the command and args[1] is always the bundle path.
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    // A help flag anywhere, even after a command, wins over the command. An empty command line
    // counts as a usage error and exits with 2; an explicit help request exits with 0.
    if (args.isEmpty() || args.contains ("--help") || args.contains ("-h"))
    {
        printHelp();
        return args.isEmpty() ? 2 : 0;
    }

    // "check" takes exactly the bundle path. Any extra argument makes this test fail, and the
    // command line then falls through to the help text at the end.
    if (args[0] == "check" && args.size() == 2)
    {
        const auto bundle = fileArg (args[1]);
        CheckReport report;
        // The returned failure count is not used, because the report already holds both counts
        // printed below.
        runBundleChecks (bundle, report);
        std::cout << "\n"
                  << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
        return report.failures() == 0 ? 0 : 1;
    }

    if (args[0] == "demo" && args.size() == 3)
        return runDemo (fileArg (args[1]), fileArg (args[2]));

    // The optional limit in seconds is clamped to at least 1, so "0" or a non-numeric "abc" (which
    // parses to 0) gives a 1-second limit. Without the argument the limit is 30 s. latency, abuse
    // and churn treat their optional count in the same way.
    if (args[0] == "discover" && (args.size() == 2 || args.size() == 3))
        return runDiscover (fileArg (args[1]), args.size() == 3 ? juce::jmax (1, args[2].getIntValue()) : 30);

    if (args[0] == "latency" && (args.size() == 2 || args.size() == 3))
        return runLatency (fileArg (args[1]), args.size() == 3 ? juce::jmax (1, args[2].getIntValue()) : 300);

    // Options are read from index 2, since args[1] is the bundle. Any unknown option, or an option
    // without a valid value, prints the help text and exits with 2. "--timeout" needs a positive
    // number.
    if (args[0] == "window" && args.size() >= 2)
    {
        WindowCheckOptions options;
        for (int i = 2; i < args.size(); ++i)
        {
            if (args[i] == "--engine-record" && i + 1 < args.size())
                options.engineRecord = fileArg (args[++i]);
            else if (args[i] == "--timeout" && i + 1 < args.size() && args[i + 1].getIntValue() > 0)
                options.timeoutSeconds = args[++i].getIntValue();
            else
            {
                printHelp();
                return 2;
            }
        }

        const auto bundle = fileArg (args[1]);
        CheckReport report;
        runWindowCheck (bundle, options, report);
        std::cout << "\n"
                  << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
        return report.failures() == 0 ? 0 : 1;
    }

    if (args[0] == "abuse" && (args.size() == 2 || args.size() == 3))
        return runAbuse (fileArg (args[1]), args.size() == 3 ? juce::jmax (1, args[2].getIntValue()) : 10);

    if (args[0] == "careless" && args.size() == 2)
        return runCareless (fileArg (args[1]));

    // This is the form that careless runs in each child process, one case per process, as its help
    // entry describes. It is not listed as a command of its own.
    if (args[0] == "careless-case" && args.size() == 3)
        return runCarelessCase (fileArg (args[1]), args[2]);

    // Needs the bundle and the engine program; the options start at index 3. A bare argument made
    // only of digits and greater than 0 is the duration in seconds, and it may appear anywhere
    // among the options. "--scenario" may repeat, and each use adds a name. For example,
    // "serialised b e --scenario x 5 --tries 3" gives seconds 5, scenarios [x] and tries 3, while
    // a bare "0" prints the help text.
    if (args[0] == "serialised" && args.size() >= 3)
    {
        SerialisedOptions options;
        for (int i = 3; i < args.size(); ++i)
        {
            if (readRunOption (args, i, options.tries, options.keepGoing))
                continue;
            if (args[i] == "--scenario" && i + 1 < args.size())
                options.scenarios.add (args[++i]);
            else if (args[i].containsOnly ("0123456789") && args[i].getIntValue() > 0)
                options.seconds = args[i].getIntValue();
            else
            {
                printHelp();
                return 2;
            }
        }
        return runSerialised (fileArg (args[1]), fileArg (args[2]), options);
    }

    if (args[0] == "drag-deactivation" && args.size() >= 3)
    {
        DragDeactivationOptions options;
        for (int i = 3; i < args.size(); ++i)
        {
            if (readRunOption (args, i, options.tries, options.keepGoing))
                continue;
            // "--snapshot-ms" accepts 0, unlike "--tries". The digits-only test alone would pass
            // an empty argument, so isNotEmpty is also required.
            if (args[i] == "--snapshot-ms" && i + 1 < args.size() && args[i + 1].containsOnly ("0123456789") && args[i + 1].isNotEmpty())
                options.snapshotMs = args[++i].getIntValue();
            else
            {
                printHelp();
                return 2;
            }
        }
        return runDragDeactivation (fileArg (args[1]), fileArg (args[2]), options);
    }

    // Takes exactly the bundle and the engine program, with no options.
    if (args[0] == "window-idle-link" && args.size() == 3)
        return runWindowIdleLink (fileArg (args[1]), fileArg (args[2]));

    if (args[0] == "window-close-load" && args.size() >= 3)
    {
        WindowCloseLoadOptions options;
        for (int i = 3; i < args.size(); ++i)
        {
            // window-close-load accepts only the shared run options; any other argument is a usage
            // error.
            if (! readRunOption (args, i, options.tries, options.keepGoing))
            {
                printHelp();
                return 2;
            }
        }
        return runWindowCloseLoad (fileArg (args[1]), fileArg (args[2]), options);
    }

    // The optional duration is the fourth argument here, because the engine program comes before
    // it.
    if (args[0] == "churn" && (args.size() == 3 || args.size() == 4))
        return runChurn (fileArg (args[1]), fileArg (args[2]), args.size() == 4 ? juce::jmax (1, args[3].getIntValue()) : 30);

    // An unknown command, or a known one with the wrong number of arguments, ends here.
    printHelp();
    return 2;
}
