#pragma once

#include "device/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace testing_support {

// A place in the process log: lines() gives what was logged after it, without time stamps.
class LogMark
{
public:
    LogMark() { reset(); }

    void reset()
    {
        device::flushLog();
        m_start = QFileInfo(device::logFilePath()).size();
    }

    QStringList lines() const
    {
        device::flushLog();
        QFile file(device::logFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(m_start);
        QStringList texts;
        for (const QString &line :
             QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            texts << line.mid(24); // "yyyy-MM-dd HH:mm:ss.zzz "
        return texts;
    }

private:
    qint64 m_start = 0;
};

} // namespace testing_support
