#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace mdns_cpp
{

// Where every line of the mDNS code goes. Discovery reads some of these lines, so their texts
// are an interface, not only diagnostics.
class Logger final
{
public:
    using Sink = std::function<void (const std::string&)>;

    // Replaces the sink; to silence the output, install one that does nothing. The sink that
    // was in place may still be running once on another thread when this returns.
    static void setLoggerSink (Sink sink);

    // Hands one finished line to the sink, or to standard output while none was ever installed.
    static void deliver (const std::string& text);

private:
    static std::atomic<bool> logger_registered;
    static std::shared_ptr<const Sink> logging_callback_function;
    static std::mutex sinkMutex;
};

// One line being written; the destructor delivers it.
class LogMessage final
{
public:
    LogMessage() = default;
    ~LogMessage();

    LogMessage (const LogMessage&) = delete;
    LogMessage& operator= (const LogMessage&) = delete;

    template <typename T>
    LogMessage& operator<< (const T& value)
    {
        stream << value;
        return *this;
    }

private:
    std::ostringstream stream;
};

} // namespace mdns_cpp
