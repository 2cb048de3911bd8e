// Pictures that take seconds to make, kept in the build tree: the first run makes them, later runs
// and the processes a run starts read them. A name carries its recipe's version, so that a changed
// recipe makes its files anew.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

namespace fixture_files {

inline QString pathOf(const QString &name)
{
    return QStringLiteral(TOVARINDO_BENCH_FIXTURES "/") + name;
}

// The file `name`, made by `make` and kept when it is not there yet (written whole or not at all:
// two runs at once each write theirs).
template <class Make>
QByteArray kept(const QString &name, Make make)
{
    QFile file(pathOf(name));
    if (file.open(QIODevice::ReadOnly))
        return file.readAll();
    const QByteArray made = make();
    QDir().mkpath(QStringLiteral(TOVARINDO_BENCH_FIXTURES));
    QSaveFile out(pathOf(name));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(made);
        out.commit();
    }
    return made;
}

// A file kept before; empty when there is none.
inline QByteArray read(const QString &name)
{
    QFile file(pathOf(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace fixture_files
