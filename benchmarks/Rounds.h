// Runs a program's benchmarks in rounds, each round in a rotated order (ABC, BCA, CAB, ...), so
// that load on the machine falls on every side alike, and prints each declared ratio with its
// spread over the rounds.
#pragma once

#include <string>

namespace rounds {

// What a ratio compares: the time per iteration, the processor time, or a counter by name.
struct Measure
{
    static Measure realTime() { return {"real_time"}; }
    static Measure cpuTime() { return {"cpu_time"}; }
    static Measure counter(std::string name) { return {std::move(name)}; }
    std::string field;
};

// Declares the ratio `measured` / `reference`: both are the start of a benchmark's full name
// (its family name, or with its arguments, "BM_Down/0"). Made as a static object beside the
// benchmarks it compares. `referenceMeasure`, when given, is read of the reference instead: two
// measures of one benchmark compare so.
struct Ratio
{
    Ratio(std::string label, std::string measured, std::string reference, Measure measure);
    Ratio(std::string label, std::string measured, std::string reference, Measure measure,
          Measure referenceMeasure);
};

// A benchmark (by the start of its name) that runs once, after every round: one that leaves the
// shared set-up unusable for the others.
struct RunLast
{
    explicit RunLast(std::string name);
};

// Initialises Google Benchmark with the command line, runs `--rounds=N` rounds (5 unless given;
// TOVARINDO_BENCH_ROUNDS also sets it) and prints the ratios. Returns the exit status.
int run(int argc, char **argv);

} // namespace rounds
