/*
 * Writes benchmark results as Markdown to standard output, with helpers that format numbers and
 * distributions, a machine-readable summary line, and readers of process and thread CPU time.
 */
#include "Report.h"

#include <sys/resource.h>

#include <ctime>
#include <iostream>
#include <sstream>

namespace bench
{
void heading (const std::string& text)
{
    std::cout << "\n## " << text << "\n\n";
}

void paragraph (const std::string& text)
{
    std::cout << text << "\n\n";
}

// A header row, then a separator with one --- per header cell, then each row as given; rows are
// not padded to the header's width.
void table (const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows)
{
    const auto line = [] (const std::vector<std::string>& cells) {
        std::cout << "|";
        for (const auto& c : cells)
            std::cout << " " << c << " |";
        std::cout << "\n";
    };

    line (header);
    std::cout << "|";
    for (size_t i = 0; i < header.size(); ++i)
        std::cout << " --- |";
    std::cout << "\n";
    for (const auto& r : rows)
        line (r);
    std::cout << std::endl;
}

std::string fixed (double value, int decimals)
{
    std::ostringstream out;
    out.setf (std::ios::fixed);
    out.precision (decimals);
    out << value;
    return out.str();
}

// A median of 4.2, p10 of 3.9 and p90 of 5.1 in "ms" give "4.2 ms (3.9 to 5.1)".
std::string spread (const qtools::Distribution& d, const std::string& unit, int decimals)
{
    return fixed (d.median(), decimals) + " " + unit + " (" + fixed (d.at (0.1), decimals) + " to " + fixed (d.at (0.9), decimals) + ")";
}

std::string verdict (bool met)
{
    return met ? "met" : "**missed**";
}

// Prefixed "summary|" so these lines can be picked out of the Markdown; std::endl flushes each one
// at once.
void summary (const std::string& figure, const std::string& value, const std::string& goal)
{
    std::cout << "summary|" << figure << "|" << value << "|" << goal << std::endl;
}

// RUSAGE_SELF sums every thread's user and system time, given in seconds and microseconds.
double processCpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_usec) * 1e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

double threadCpuSeconds()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1e-9;
}
} // namespace bench
