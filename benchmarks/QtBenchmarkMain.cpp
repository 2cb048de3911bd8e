// The main of the benchmarks that need Qt's event loop (tasks resume through it).
#include "Rounds.h"
#include "runtime/ProcessSettings.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    return rounds::run(argc, argv);
}
