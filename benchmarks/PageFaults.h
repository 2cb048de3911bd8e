#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace bench_support {

// Page faults so far, minor and major, of this process: each fresh page a copy touches is one.
inline double pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt + usage.ru_majflt);
}

// The same of another process by its id; 0 when it can't be read.
inline double pageFaultsOf(long long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt.
    std::istringstream fields(line.substr(end + 1));
    std::vector<double> values(10);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string value;
        fields >> value;
        values[i] = i == 0 ? 0 : std::stod(value);
    }
    return values[7] + values[9];
}

} // namespace bench_support
