/*
 * Checks where log lines go. With no sink installed, a line goes to standard output; once a sink
 * is set, the sink receives each line and standard output stays silent. The no-sink case needs a
 * process where no sink was ever set, so runSelf starts this same binary with a filter that runs
 * only the disabled child test and collects its standard output.
 */
#include "mdns/logger.h"

#include "MdnsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <unistd.h>

namespace
{
std::string runSelf (const std::string& filter)
{
    char self[4096] = {};
    // readlink does not terminate the path; the zeroed buffer and the size minus one keep it
    // terminated.
    if (readlink ("/proc/self/exe", self, sizeof (self) - 1) <= 0)
        return {};
    const std::string command = std::string (self) + " --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>/dev/null";
    // pclose closes the pipe when output is done; if popen fails, the loop is skipped and the
    // result is empty.
    std::unique_ptr<FILE, int (*) (FILE*)> pipe (popen (command.c_str(), "r"), pclose);
    std::string output;
    char chunk[512];
    while (pipe != nullptr && std::fgets (chunk, sizeof (chunk), pipe.get()) != nullptr)
        output += chunk;
    return output;
}
} // namespace

// Runs alone in a fresh process, started by the test below: no sink was ever installed there.
TEST (LoggerChild, DISABLED_WritesOneLineWithoutSink)
{
    mdns_cpp::LogMessage() << "Reading DNS-SD replies\n";
}

TEST (Logger, WithoutSinkLineGoesToStandardOutputFollowedByEmptyLine)
{
    const auto output = runSelf ("LoggerChild.DISABLED_WritesOneLineWithoutSink");
    // The child's line must be followed by an empty line.
    EXPECT_NE (output.find ("\nReading DNS-SD replies\n\n"), std::string::npos) << output;
}

TEST (Logger, SinkReceivesTheLineExactlyAndStandardOutputStaysSilent)
{
    mdns_test::LineRecorder recorder;
    recorder.install();

    testing::internal::CaptureStdout();
    mdns_cpp::LogMessage() << "Opened " << 3 << " socket"
                           << "s"
                           << " for mDNS query\n";
    // After the no-op sink replaces the recorder, the second line reaches neither the recorder nor
    // standard output.
    mdns_cpp::Logger::setLoggerSink ([] (const std::string&) {});
    mdns_cpp::LogMessage() << "Reading DNS-SD replies\n";
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ (recorder.snapshot(), std::vector<std::string> { "Opened 3 sockets for mDNS query\n" });
}

TEST (Logger, SinkMayJoinAThreadThatWritesLinesItself)
{
    // The sink runs outside the logger's lock, so a line written from a thread that the sink
    // waits for cannot deadlock.
    mdns_test::LineRecorder recorder;
    mdns_cpp::Logger::setLoggerSink ([&recorder] (const std::string& line) {
        recorder.record (line);
        if (line == "outer\n")
        {
            std::thread inner ([] { mdns_cpp::LogMessage() << "inner\n"; });
            inner.join();
        }
    });

    mdns_cpp::LogMessage() << "outer\n";
    // Resets the sink before the recorder, captured by reference, goes out of scope.
    mdns_cpp::Logger::setLoggerSink ([] (const std::string&) {});

    EXPECT_EQ (recorder.snapshot(), (std::vector<std::string> { "outer\n", "inner\n" }));
}
