#include "runtime/BrokenPipes.h"

// The main of the benchmarks that need Qt's event loop (tasks resume through it).
#include <QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    runtime::ignoreBrokenPipes();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
