// The main of the benchmarks that need Qt's event loop (tasks resume through it).
#include "Rounds.h"
#include "runtime/BrokenPipes.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    runtime::ignoreBrokenPipes();
    QCoreApplication app(argc, argv);
    return rounds::run(argc, argv);
}
