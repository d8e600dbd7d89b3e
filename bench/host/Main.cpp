// quorvane-bench: the benchmarks that run on the real bundle in a host, as BENCHMARKS.md reports
// them. scripts/bench runs every one of them in a private network namespace.

#include "Benches.h"
#include "CallCounter.h"

#include "HostMeasures.h"

#include <iostream>

namespace
{
// The usage text, shown for --help or -h and whenever the command or its arguments are not
// recognised; every benchmark writes its results to standard output.
void printHelp()
{
    std::cout << "quorvane-bench: measures the Quorvane bundle in a host and writes Markdown to standard output.\n"
                 "Benchmarks report figures, they pass or fail nothing; run each in a private network namespace\n"
                 "(tests/netns-run), as scripts/bench does.\n"
                 "\n"
                 "Usage:\n"
                 "  quorvane-bench audio <Quorvane.vst3> <floor.vst3> [batches]\n"
                 "      CPU time per processBlock at 32, 128 and 512 samples against the floor plug-in, without\n"
                 "      and with a note-on in every block; allocations and locks in the call (default 201 batches).\n"
                 "  quorvane-bench latency <Quorvane.vst3> [changes]\n"
                 "      A host change to its datagram at the engine's port (default 600 changes).\n"
                 "  quorvane-bench reply <Quorvane.vst3> [replies]\n"
                 "      An engine reply to the host parameter, against a bare datagram (default 1000).\n"
                 "  quorvane-bench instances <Quorvane.vst3> <floor.vst3> <quorvane-engine> [seconds]\n"
                 "      128 instances: creation, state save and load, idle CPU, and every object value changing\n"
                 "      every tick against the engine stand-in (default 10 s per phase).\n"
                 "  quorvane-bench flood <Quorvane.vst3> [seconds]\n"
                 "      128 objects' positions at 100 Hz each from the engine's side (default 10 s).\n"
                 "  quorvane-bench foreign-flood <Quorvane.vst3> [seconds]\n"
                 "      8 instances; the engine changes 4 of them, each value once, while other senders flood the\n"
                 "      plug-in's port, in three kinds of flood of [seconds] each (default 60).\n"
                 "  quorvane-bench --help\n";
}

// A relative path is taken from the current working directory at the time of the call.
juce::File fileArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// The optional count at args[index]: if it is absent, the fallback is used; if present, it is
// parsed and raised to at least 1, so "0", "-5" or a non-number (which parses as 0) all give 1.
int numberArgument (const juce::StringArray& args, int index, int fallback)
{
    return args.size() > index ? juce::jmax (1, args[index].getIntValue()) : fallback;
}
} // namespace

int main (int argc, char* argv[])
{
    bench::initialiseCallCounter();
    // Lives until main returns, so JUCE stays initialised for the whole benchmark run.
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    // No arguments at all is a usage error (exit 2); an explicit --help or -h anywhere on the line
    // prints the same text and exits 0.
    if (args.isEmpty() || args.contains ("--help") || args.contains ("-h"))
    {
        printHelp();
        return args.isEmpty() ? 2 : 0;
    }

    // Stays empty when the command is unknown or has too few arguments; the lambdas capture args
    // by reference, which holds because the job runs before main returns.
    std::function<int()> job;
    const auto& command = args[0];
    // Each command needs its file arguments, and the count after them is optional: "latency
    // x.vst3" runs 600 changes.
    if (command == "audio" && args.size() >= 3)
        job = [&] { return bench::runAudioBench (fileArgument (args[1]), fileArgument (args[2]), numberArgument (args, 3, 201)); };
    else if (command == "latency" && args.size() >= 2)
        job = [&] { return bench::runChangeLatencyBench (fileArgument (args[1]), numberArgument (args, 2, 600)); };
    else if (command == "reply" && args.size() >= 2)
        job = [&] { return bench::runReplyLatencyBench (fileArgument (args[1]), numberArgument (args, 2, 1000)); };
    else if (command == "instances" && args.size() >= 4)
        job = [&] { return bench::runInstancesBench (fileArgument (args[1]), fileArgument (args[2]), fileArgument (args[3]), numberArgument (args, 4, 10)); };
    else if (command == "flood" && args.size() >= 2)
        job = [&] { return bench::runReplyFloodBench (fileArgument (args[1]), numberArgument (args, 2, 10)); };
    else if (command == "foreign-flood" && args.size() >= 2)
        job = [&] { return bench::runForeignFloodBench (fileArgument (args[1]), numberArgument (args, 2, 60)); };

    // An unmatched command, such as "audio" with only one file, ends here with the usage text and
    // exit 2.
    if (! job)
    {
        printHelp();
        return 2;
    }
    // The job's return value becomes the process's exit status.
    return qtools::runBesideMessageLoop (job);
}
