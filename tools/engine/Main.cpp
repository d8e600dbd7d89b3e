// quorvane-engine: plays the spatial-audio engine on this machine for tests and the demo.

#include "EngineServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace
{
// Non-null only between opening the server and the return of run, so a signal outside that window
// does nothing.
standin::EngineServer* runningServer = nullptr;

// Handler for SIGINT and SIGTERM; it only asks the running server to stop.
void onSignal (int)
{
    if (runningServer != nullptr)
        runningServer->stop();
}

// Appends Engine::help, so the command list lives in one place.
void printHelp()
{
    std::cout << "usage: quorvane-engine [options]\n"
                 "\n"
                 "Plays the engine of the Quorvane plug-in: receives its OSC messages on UDP and\n"
                 "replies to the plug-in's port. Every datagram in and out is written as one line:\n"
                 "a time stamp in seconds, in/out, the peer, the decoded message and the raw bytes\n"
                 "in hex; '# ' starts information and '! ' errors. Control commands are read from\n"
                 "standard input, one per line (the engine keeps running when it ends).\n"
                 "\n"
                 "options:\n"
                 "  --mode silent|echo|model  silent records only, echo sends back what it gets,\n"
                 "                            model keeps object state and answers requests (model)\n"
                 "  --port N                  UDP port to listen on (5341)\n"
                 "  --bind ADDRESS            local IPv4 address to listen on (0.0.0.0)\n"
                 "  --reply-port N            the plug-in's port (5342)\n"
                 "  --reply-to ADDRESS        where replies go (the address the datagrams came from)\n"
                 "  --delay MS                delay every echo and answer (0)\n"
                 "  --record FILE             also write the record to FILE\n"
                 "  --quiet                   write nothing to standard output\n"
                 "  --no-hex                  leave the raw bytes out of the record\n"
                 "  --no-datagrams            leave the datagrams out of the record (see count)\n"
                 "  --rcvbuf BYTES            the socket's receive buffer (the system's default)\n"
                 "  --command LINE            run a control command at the start (repeatable)\n"
                 "  --help                    this text\n"
                 "\n"
              << standin::Engine::help();
}

// Accepts a whole decimal string in 0..max and leaves out untouched on failure; "70000" against
// 65535 fails, so --port 70000 is a bad option.
bool readNumber (const char* text, long max, int& out)
{
    char* end = nullptr;
    const long v = std::strtol (text, &end, 10);
    // end == text rejects an empty or non-numeric string, *end rejects trailing characters, and
    // the range check keeps the int cast below exact.
    if (end == text || *end != 0 || v < 0 || v > max)
        return false;
    out = int (v);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    standin::EngineServer::Options options;
    std::string recordFile;
    bool quiet = false;
    bool hex = true;
    bool datagramLines = true;
    std::vector<std::string> startCommands;

    // The valueless flags are handled first. Every other argument takes the next one as its value,
    // so "--port --quiet" reads "--quiet" as the port and fails.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if (arg == "--help" || arg == "-h")
        {
            printHelp();
            return 0;
        }
        if (arg == "--quiet")
        {
            quiet = true;
            continue;
        }
        if (arg == "--no-hex")
        {
            hex = false;
            continue;
        }
        if (arg == "--no-datagrams")
        {
            datagramLines = false;
            continue;
        }

        // An unknown option in last place is reported as needing a value, not as unknown.
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (value == nullptr)
        {
            std::cerr << "quorvane-engine: " << arg << " needs a value (see --help)\n";
            return 2;
        }

        bool ok = true;
        // Each branch clears ok on a bad value; an unrecognised option falls through to the final
        // else.
        if (arg == "--mode")
        {
            const auto mode = standin::modeFromName (value);
            ok = mode.has_value();
            if (ok)
                options.engine.mode = *mode;
        }
        else if (arg == "--port")
            ok = readNumber (value, 65535, options.port);
        else if (arg == "--bind")
            options.bindAddress = value;
        else if (arg == "--rcvbuf")
            ok = readNumber (value, 1 << 30, options.receiveBuffer);
        else if (arg == "--reply-port")
            ok = readNumber (value, 65535, options.engine.replyPort);
        else if (arg == "--reply-to")
            options.engine.replyAddress = value;
        else if (arg == "--delay")
            ok = readNumber (value, 600000, options.engine.delayMs);
        else if (arg == "--record")
            recordFile = value;
        else if (arg == "--command")
            startCommands.push_back (value);
        else
            ok = false;

        if (! ok)
        {
            std::cerr << "quorvane-engine: bad option " << arg << " " << value << " (see --help)\n";
            return 2;
        }
    }

    // Writing to a closed pipe then fails instead of killing the process.
    std::signal (SIGPIPE, SIG_IGN);

    // Datagram time stamps count seconds from this moment.
    standin::Recorder recorder (standin::Clock::now(), hex);
    recorder.setDatagramLines (datagramLines);
    std::ofstream file;
    if (! recordFile.empty())
    {
        file.open (recordFile, std::ios::out | std::ios::trunc);
        if (! file)
        {
            std::cerr << "quorvane-engine: cannot write " << recordFile << "\n";
            return 1;
        }
        // Each line is flushed, so the file is complete even if the process is killed. The
        // captured file outlives server.run because both live in main.
        recorder.addSink ([&file] (const std::string& line) { file << line << '\n'
                                                                   << std::flush; });
    }
    // --quiet drops only standard output; with no file either, there are no sinks and the recorder
    // skips datagram formatting.
    if (! quiet)
        recorder.addSink ([] (const std::string& line) { std::cout << line << '\n'
                                                                   << std::flush; });

    standin::EngineServer server (options, recorder);
    std::string error;
    if (! server.open (error))
    {
        std::cerr << "quorvane-engine: " << error << "\n";
        return 1;
    }

    // Set before the handlers are installed, so an early signal finds the server.
    runningServer = &server;
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    for (const auto& line : startCommands)
        server.post (line);

    server.run (STDIN_FILENO);
    // Cleared before the server is destroyed at the end of main, so a late signal no longer
    // touches it.
    runningServer = nullptr;
    return 0;
}
