#include "ProcessTree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <map>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace process_tree {

namespace {

struct Stat
{
    pid_t parent = 0;
    double seconds = 0; // its own and its reaped children's
    double faults = 0;  // the same
};

// Every process's parent, processor time and page faults, from /proc/PID/stat: the fields after
// the command's closing parenthesis (which the command itself may contain) are the state, the
// parent, ..., minflt, cminflt, majflt and cmajflt as the 8th to 11th, then utime, stime, cutime
// and cstime as the 12th to 15th.
std::map<pid_t, Stat> processes()
{
    static const double tick = double(::sysconf(_SC_CLK_TCK));
    std::map<pid_t, Stat> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        const QByteArray text = file.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 15)
            continue;
        double ticks = 0, faults = 0;
        for (int i = 11; i <= 14; ++i)
            ticks += double(fields[i].toLongLong());
        for (int i = 7; i <= 10; ++i)
            faults += double(fields[i].toLongLong());
        found[pid] = Stat{pid_t(fields[1].toInt()), ticks / tick, faults};
    }
    return found;
}

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// Calls `each` with every process below this one.
template <class Each>
void below(const std::map<pid_t, Stat> &all, Each each)
{
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto &[pid, stat] : all) {
            if (stat.parent == parent) {
                each(pid, stat);
                parents.push_back(pid);
            }
        }
    }
}

} // namespace

Usage usage()
{
    Usage total;
    below(processes(), [&total](pid_t, const Stat &stat) {
        total.processorSeconds += stat.seconds;
        total.pageFaults += stat.faults;
    });
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage used = {};
        ::getrusage(who, &used);
        total.processorSeconds += seconds(used.ru_utime) + seconds(used.ru_stime);
        total.pageFaults += double(used.ru_minflt + used.ru_majflt);
    }
    return total;
}

std::vector<pid_t> descendants()
{
    std::vector<pid_t> found;
    below(processes(), [&found](pid_t pid, const Stat &) { found.push_back(pid); });
    return found;
}

} // namespace process_tree
