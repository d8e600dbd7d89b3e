#pragma once

// Times and their distributions as the test host and every benchmark report them; no JUCE, so
// that the benchmarks built without JUCE's hosting use the very same figures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

namespace qtools
{
using Clock = std::chrono::steady_clock;

inline double millisecondsBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli> (to - from).count();
}

// Sorted samples with the figures the reports give.
class Distribution
{
public:
    Distribution() = default;
    explicit Distribution (std::vector<double> samples)
        : values (std::move (samples))
    {
        std::sort (values.begin(), values.end());
    }

    bool empty() const noexcept { return values.empty(); }
    size_t size() const noexcept { return values.size(); }

    // The sample at quantile q (0 to 1), nearest rank.
    double at (double q) const
    {
        if (values.empty())
            return 0.0;
        const auto rank = static_cast<size_t> (std::ceil (q * static_cast<double> (values.size())));
        return values[std::min (values.size() - 1, rank > 0 ? rank - 1 : 0)];
    }

    double median() const { return at (0.5); }
    double best() const { return values.front(); }
    double worst() const { return values.back(); }
    double mean() const { return values.empty() ? 0.0 : std::accumulate (values.begin(), values.end(), 0.0) / static_cast<double> (values.size()); }

private:
    std::vector<double> values;
};
} // namespace qtools
