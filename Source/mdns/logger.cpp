/*
 * Routes each finished log line to one process-wide sink, held as a shared pointer under a mutex,
 * and falls back to standard output until a sink is first installed. LogMessage gathers one line
 * and hands it to deliver from its destructor.
 */
#include "mdns/logger.h"

#include <cstdio>

namespace mdns_cpp
{

std::atomic<bool> Logger::logger_registered { false };
std::shared_ptr<const Logger::Sink> Logger::logging_callback_function;
std::mutex Logger::sinkMutex;

void Logger::setLoggerSink (Sink sink)
{
    // The new sink is built before the lock is taken, so the lock is held only for the pointer
    // swap.
    auto replacement = std::make_shared<const Sink> (std::move (sink));
    {
        const std::scoped_lock guard (sinkMutex);
        logging_callback_function = std::move (replacement);
    }
    logger_registered.store (true);
}

void Logger::deliver (const std::string& text)
{
    if (! logger_registered.load())
    {
        std::fwrite (text.data(), 1, text.size(), stdout);
        std::fputc ('\n', stdout);
        std::fflush (stdout);
        return;
    }

    // The sink runs outside the lock: it may start and join threads that write lines too.
    std::shared_ptr<const Sink> sink;
    {
        const std::scoped_lock guard (sinkMutex);
        sink = logging_callback_function;
    }

    if (sink != nullptr && *sink)
        (*sink) (text);
}

LogMessage::~LogMessage()
{
    Logger::deliver (stream.str());
}

} // namespace mdns_cpp
