#pragma once

#include "PageFaults.h"

#include <QtGlobal>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace bench_support {

// The size of a large copy: TOVARINDO_BENCH_MB megabytes, 256 unless given.
inline std::uint64_t largeCopySize()
{
    const int mb = qEnvironmentVariableIntValue("TOVARINDO_BENCH_MB");
    return std::uint64_t(mb > 0 ? mb : 256) * 1000000;
}

// A file of `size` bytes that are neither zeros (no holes) nor one repeated page.
inline void writeLargeFile(const std::filesystem::path &path, std::uint64_t size)
{
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + i / 4096);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min<std::uint64_t>(block.size(), size - done)));
}

// Runs `copy(to)` once per iteration: a copy of `size` bytes into the file `to`, true when it
// went through. Its size is checked and the file removed outside the timing, so that the page
// cache does not carry one copy's writing into the next. Counters: the speed, and the page faults
// per MB of this process and, given its id, of another (a simulated phone of its own).
template <class Copy>
void measureLargeCopies(benchmark::State &state, const std::filesystem::path &to, std::uint64_t size,
                        Copy copy, long long otherProcess = 0)
{
    double faults = 0;
    double otherFaults = 0;
    for (auto _ : state) {
        const double before = pageFaults();
        const double otherBefore = otherProcess ? pageFaultsOf(otherProcess) : 0;
        const bool copied = copy(to);
        faults += pageFaults() - before;
        otherFaults += otherProcess ? pageFaultsOf(otherProcess) - otherBefore : 0;
        state.PauseTiming();
        std::error_code error;
        const bool whole = copied && std::filesystem::file_size(to, error) == size;
        std::filesystem::remove(to, error);
        if (!whole) {
            state.SkipWithError("the copy failed");
            break;
        }
        state.ResumeTiming();
    }
    const double mb = double(size) / 1e6 * double(state.iterations());
    state.counters["faults_per_MB"] = faults / mb;
    if (otherProcess)
        state.counters["sim_faults_per_MB"] = otherFaults / mb;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

} // namespace bench_support
