#pragma once

#include "device/Log.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace testing_support {

// Points XDG_STATE_HOME at a fresh folder of its own for as long as it lives, so that what the app
// keeps between runs (such as its records of partial uploads) starts empty for one test and
// outlives a phone's reopening within it. The process log stays where it was: its path is fixed
// first.
class StateHome
{
public:
    StateHome() : m_before(qgetenv("XDG_STATE_HOME"))
    {
        device::logFilePath();
        qputenv("XDG_STATE_HOME", m_dir.path().toUtf8());
    }
    ~StateHome() { qputenv("XDG_STATE_HOME", m_before); }
    StateHome(const StateHome &) = delete;
    StateHome &operator=(const StateHome &) = delete;

    QString path() const { return m_dir.path(); }

private:
    QByteArray m_before;
    QTemporaryDir m_dir;
};

} // namespace testing_support
