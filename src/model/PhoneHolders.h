#pragma once

#include <QString>
#include <QStringList>
#include <utility>

namespace model {

// The programs on Linux that take hold of a phone (file managers' MTP and camera services, MTP
// tools, photo importers), found among this user's running processes to tell the user which
// one to quit.
class PhoneHolders
{
public:
    // Program name -> the name shown to the user, in the order shown when several run.
    static const QList<std::pair<QString, QString>> &table();

    // The names shown for `programs`, each once, in the order the programs come.
    static QStringList shownNames(const QStringList &programs);

    // The program names of this user's processes, in process id order, read from `procRoot`:
    // the file name of a process's executable, else of the first word of its command line (the
    // kernel cuts `comm` at 15 characters). For an interpreter (python, perl) the script's name
    // counts too, so a process may give two names.
    static QStringList runningPrograms(const QString &procRoot = QStringLiteral("/proc"));
};

} // namespace model
