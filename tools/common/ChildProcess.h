#pragma once

// A program run beside ours with its standard input and output on pipes, read line by line
// without blocking. Used by the tests and by the test host's demo to drive the engine
// stand-in and liblo's tools.

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qtools
{
class ChildProcess
{
public:
    explicit ChildProcess (const std::vector<std::string>& arguments)
    {
        int in[2] = { -1, -1 };
        int out[2] = { -1, -1 };
        // Close-on-exec, so that no other child keeps these pipes (or their ends) open.
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);

        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        if (::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);

        ::close (in[0]);
        ::close (out[1]);
        input = in[1];
        output = out[0];
    }

    ~ChildProcess()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            wait();
        }
        for (const int fd : { input, output })
            if (fd >= 0)
                ::close (fd);
    }

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    bool isRunning() const noexcept { return pid > 0; }

    // The program's process id until wait has seen it end; -1 afterwards.
    pid_t processId() const noexcept { return pid; }

    // The signal that ended the program, once wait has seen it end by one; 0 otherwise.
    int endingSignal() const noexcept { return signalled; }

    bool writeLine (const std::string& line) const
    {
        const auto text = line + "\n";
        return ::write (input, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    }

    // Reads standard output until a line satisfies `matches`; returns that line.
    std::optional<std::string> waitForLine (const std::function<bool (const std::string&)>& matches,
                                            std::chrono::milliseconds deadline = std::chrono::seconds (10))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (size_t next = 0;;)
        {
            for (; next < lines.size(); ++next)
                if (matches (lines[next]))
                    return lines[next++];

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ! readSome (left))
                return std::nullopt;
        }
    }

    std::optional<std::string> waitForText (const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds (10))
    {
        return waitForLine ([&] (const std::string& l) { return l.find (text) != std::string::npos; }, deadline);
    }

    // Waits for the program to end by itself; returns its exit status, or -1.
    int wait()
    {
        int status = 0;
        if (pid <= 0 || ::waitpid (pid, &status, 0) != pid)
            return -1;
        pid = -1;
        signalled = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    // Reads what the program has written within the timeout; false when nothing came.
    bool readSome (std::chrono::milliseconds timeout)
    {
        pollfd p { output, POLLIN, 0 };
        if (::poll (&p, 1, static_cast<int> (timeout.count())) <= 0)
            return false;

        char chunk[4096];
        const auto n = ::read (output, chunk, sizeof (chunk));
        if (n <= 0)
            return false;

        partial.append (chunk, static_cast<size_t> (n));
        for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
        {
            lines.push_back (partial.substr (0, end));
            partial.erase (0, end + 1);
        }
        return true;
    }

    std::vector<std::string> lines; // every line read so far

private:
    pid_t pid = -1;
    int signalled = 0;
    int input = -1;
    int output = -1;
    std::string partial;
};

// Runs a program to its end; returns its exit status (-1 when it could not run).
inline int runProgram (const std::vector<std::string>& arguments)
{
    ChildProcess child (arguments);
    return child.wait();
}
} // namespace qtools
