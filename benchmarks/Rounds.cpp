/*
 * Runs the registered benchmarks one at a time through Google Benchmark, several times over, and
 * compares their results afterwards. Constructing a Ratio or RunLast only adds to a list, so those
 * objects must exist before `run` reads the lists. `run` learns the benchmark names from a listing
 * pass, then runs each by a pattern that matches it alone, with a single Keeper collecting the
 * results. The ratios are worked out from what the Keeper holds once the last benchmark has
 * finished.
 */
#include "Rounds.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace benchmark {
// Exported by the library, not declared in its header.
extern bool FLAGS_benchmark_list_tests;
} // namespace benchmark

namespace rounds {

namespace {

struct Declared
{
    std::string label;
    std::string measured;
    std::string reference;
    Measure measure;
    Measure referenceMeasure;
};

// The list is made on first use, so Ratio objects in other source files can add to it during
// static initialisation, whatever order those files are initialised in.
std::vector<Declared> &declared()
{
    static std::vector<Declared> ratios;
    return ratios;
}

// Prints as the console does and keeps every run's result, by name, in the order run.
class Keeper final : public benchmark::ConsoleReporter
{
public:
    // The machine and the table's head once, not before every benchmark.
    bool ReportContext(const Context &context) override
    {
        // The library asks this for each separate run. Later calls still answer true, because
        // false would tell it not to run the benchmark.
        if (std::exchange(told, true))
            return true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Aggregates such as a mean over repetitions are left out, as they would count as
            // extra rounds.
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.benchmark_name();
            // The map sorts by name, so this list is what keeps the order in which the names first
            // ran.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            results[name].push_back(run);
            // One failed round marks the name for good, and `printRatios` then leaves out its
            // ratio as the measured side.
            failed[name] = failed[name] || run.error_occurred;
        }
    }
    std::vector<std::string> names;
    std::map<std::string, std::vector<Run>> results;
    std::map<std::string, bool> failed;
    bool told = false;
};

std::vector<std::string> &lastOnes()
{
    static std::vector<std::string> names;
    return names;
}

// The library reads its filter as a regular expression that may match part of a name. Anchored and
// escaped, "BM_Down/0" becomes "^BM_Down/0$" and no longer selects "BM_Down/01" as well.
std::string exactly(const std::string &name)
{
    std::string pattern = "^";
    for (char c : name) {
        if (std::strchr(".[]()*+?^$|\\{}", c))
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// Times are per iteration in the benchmark's own unit, so both sides of a time ratio must use the
// same unit. A counter that was not set reads as 0, and on the reference side that drops the
// round.
double valueOf(const benchmark::BenchmarkReporter::Run &run, const Measure &measure)
{
    if (measure.field == "real_time")
        return run.GetAdjustedRealTime();
    if (measure.field == "cpu_time")
        return run.GetAdjustedCPUTime();
    const auto it = run.counters.find(measure.field);
    return it == run.counters.end() ? 0.0 : double(it->second);
}

// The runs whose names begin with `prefix`, each name's runs in round order.
std::vector<std::pair<std::string, const std::vector<benchmark::BenchmarkReporter::Run> *>>
matching(const Keeper &keeper, const std::string &prefix)
{
    std::vector<std::pair<std::string, const std::vector<benchmark::BenchmarkReporter::Run> *>> found;
    for (const std::string &name : keeper.names) {
        // The slash ends the family name: "BM_Down" finds "BM_Down/0" but not "BM_DownFloor/0".
        if (name == prefix || name.rfind(prefix + "/", 0) == 0)
            found.emplace_back(name, &keeper.results.at(name));
    }
    return found;
}

// Needs at least one value, which the caller makes sure of. An even count takes the mean of the
// middle two: 1.0, 1.1, 1.3 and 2.0 give 1.2.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printRatios(const Keeper &keeper)
{
    if (declared().empty())
        return;
    std::printf("\nRatios, round by round (median, then the lowest and highest of the rounds):\n");
    for (const Declared &ratio : declared()) {
        const auto measured = matching(keeper, ratio.measured);
        const auto reference = matching(keeper, ratio.reference);
        // Sides pair by the arguments that follow the family's name.
        for (const auto &[name, runs] : measured) {
            // For "BM_Down/2000" measured as "BM_Down" this is "/2000", and the reference run with
            // the same ending is its partner.
            const std::string rest = name.substr(ratio.measured.size());
            const std::vector<benchmark::BenchmarkReporter::Run> *other = nullptr;
            for (const auto &[referenceName, referenceRuns] : reference) {
                if (referenceName.substr(ratio.reference.size()) == rest)
                    other = referenceRuns;
            }
            // A reference with a single variant serves all the measured ones, whatever their
            // arguments.
            if (!other && reference.size() == 1)
                other = reference.front().second;
            if (!other || keeper.failed.at(name))
                continue;
            std::vector<double> ratios;
            // The i-th runs of both sides come from the same round, so load that slowed that round
            // weighs on both. Extra runs on the longer side are ignored.
            for (std::size_t i = 0; i < std::min(runs->size(), other->size()); ++i) {
                const double below = valueOf((*other)[i], ratio.referenceMeasure);
                if (below > 0)
                    ratios.push_back(valueOf((*runs)[i], ratio.measure) / below);
            }
            if (ratios.empty())
                continue;
            const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
            std::string fields = ratio.measure.field;
            if (ratio.referenceMeasure.field != fields)
                fields += " / " + ratio.referenceMeasure.field;
            std::printf("  %-40s %-28s %.3fx  (%.3f-%.3f, %zu rounds, %s)\n", ratio.label.c_str(),
                        rest.c_str(), median(ratios), *low, *high, ratios.size(), fields.c_str());
        }
    }
}

// A positive number on the command line overrides the environment. The option is taken out by
// moving the later arguments down; "--rounds=0" is not taken out, so the library reports it as
// unrecognised and `run` returns 1.
int roundsFrom(int &argc, char **argv)
{
    int rounds = 5;
    if (const char *env = std::getenv("TOVARINDO_BENCH_ROUNDS"); env && std::atoi(env) > 0)
        rounds = std::atoi(env);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0)
            rounds = std::atoi(argv[i] + 9);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

} // namespace

Ratio::Ratio(std::string label, std::string measured, std::string reference, Measure measure)
    : Ratio(std::move(label), std::move(measured), std::move(reference), measure, measure)
{}

Ratio::Ratio(std::string label, std::string measured, std::string reference, Measure measure,
             Measure referenceMeasure)
{
    declared().push_back(Declared{std::move(label), std::move(measured), std::move(reference),
                                  std::move(measure), std::move(referenceMeasure)});
}

RunLast::RunLast(std::string name)
{
    lastOnes().push_back(std::move(name));
}

int run(int argc, char **argv)
{
    // Must come before Initialize, since the library does not know `--rounds` and the check below
    // would end the program.
    const int rounds = roundsFrom(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The names the filter selects, in the order registered, as --benchmark_list_tests gives them.
    std::vector<std::string> names;
    std::vector<std::string> once;
    {
        std::ostringstream listed;
        benchmark::ConsoleReporter lister;
        lister.SetOutputStream(&listed);
        lister.SetErrorStream(&listed);
        const bool listing = benchmark::FLAGS_benchmark_list_tests;
        // With this flag on, RunSpecifiedBenchmarks only writes the selected names, one to a line,
        // into `listed`. The caller's own setting is put back straight after, or the rounds below
        // would list instead of run.
        benchmark::FLAGS_benchmark_list_tests = true;
        benchmark::RunSpecifiedBenchmarks(&lister);
        benchmark::FLAGS_benchmark_list_tests = listing;
        if (listing) {
            std::fputs(listed.str().c_str(), stdout);
            return 0;
        }
        std::istringstream lines(listed.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.empty())
                continue;
            const bool last =
                std::any_of(lastOnes().begin(), lastOnes().end(), [&line](const std::string &prefix) {
                    return line == prefix || line.rfind(prefix + "/", 0) == 0;
                });
            (last ? once : names).push_back(line);
        }
    }
    Keeper keeper;
    // Each round starts one further along the list.
    for (int round = 0; round < rounds; ++round) {
        // With A, B and C, round 1 takes indices 1, 2 and 0, which is B, C, A; round 3 begins with
        // A again.
        for (std::size_t i = 0; i < names.size(); ++i)
            benchmark::RunSpecifiedBenchmarks(&keeper,
                                              exactly(names[(i + std::size_t(round)) % names.size()]));
    }
    // These have a single run, so a ratio that involves one rests on one round only.
    for (const std::string &name : once)
        benchmark::RunSpecifiedBenchmarks(&keeper, exactly(name));
    printRatios(keeper);
    benchmark::Shutdown();
    return 0;
}

} // namespace rounds
