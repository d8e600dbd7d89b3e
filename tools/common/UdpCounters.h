#pragma once

// The UDP counters of the calling process's network namespace (/proc/net/snmp): in a private
// namespace they count only its own datagrams, sent and received, and the ones lost to a full
// receive buffer (RcvbufErrors).

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qtools
{
inline std::map<std::string, uint64_t> udpCounters()
{
    std::ifstream snmp ("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline (snmp, line))
    {
        if (line.rfind ("Udp: ", 0) != 0)
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }

    std::map<std::string, uint64_t> counters;
    std::istringstream n (names), v (values);
    std::string name, value;
    n >> name;
    v >> value;
    while (n >> name && v >> value)
        counters[name] = std::stoull (value);
    return counters;
}
} // namespace qtools
