#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace device {

// A failed file operation on this computer, carrying the operating system's reason.
class FileError : public std::exception
{
public:
    // "Couldn't {action} “{file name}”: {the system's text for errnum}."
    FileError(const QString &action, const QString &path, int errnum);

    QString message() const { return m_message; }
    QString action() const { return m_action; }
    QString path() const { return m_path; }
    int errorNumber() const { return m_errno; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QString m_action;
    QString m_path;
    int m_errno;
    QByteArray m_what;
};

} // namespace device
