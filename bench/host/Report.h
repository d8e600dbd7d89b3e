#pragma once

// The results as Markdown for BENCHMARKS.md: a heading, a method paragraph, tables and notes,
// written to standard output as each benchmark finishes.

#include "HostMeasures.h"

#include <string>
#include <vector>

namespace bench
{
void heading (const std::string& text);
void paragraph (const std::string& text);
void table (const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// A number with `decimals` digits after the point.
std::string fixed (double value, int decimals = 1);

// "median (p10 to p90)" of a distribution, in the given unit.
std::string spread (const qtools::Distribution& d, const std::string& unit, int decimals = 1);

// A figure against its goal: "met" or "missed", for the tables.
std::string verdict (bool met);

// One line of the summary table at the head of BENCHMARKS.md (scripts/bench collects them).
void summary (const std::string& figure, const std::string& value, const std::string& goal);

// The process's CPU time (user and system, every thread) and the calling thread's, in seconds.
double processCpuSeconds();
double threadCpuSeconds();
} // namespace bench
