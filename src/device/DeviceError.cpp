/*
 * Words device errors for the user and sorts caught exceptions by type. The text is built once, at
 * construction, and kept for what(). The two checks at the end rethrow the stored exception to
 * learn its type, so they need a non-null pointer.
 */
#include "DeviceError.h"

#include "ErrorText.h"
#include "runtime/Cancellation.h"

namespace device {

DeviceError::DeviceError(Code code, QString message) : m_code(code), m_message(std::move(message))
{
    // what() returns a pointer into these bytes, so they must live as long as the error.
    m_what = errorDescription().toUtf8();
}

QString DeviceError::errorDescription() const
{
    switch (m_code) {
    case Code::failed:
        return m_message;
    case Code::disconnected:
        return m_message.isEmpty() ? QStringLiteral("The phone was disconnected.")
                                   : QStringLiteral("The phone was disconnected. ") + m_message;
    case Code::cancelled:
        return QStringLiteral("Cancelled.");
    }
    return m_message;
}

QString DeviceError::userMessage(const std::exception_ptr &error, const QString &fallback)
{
    const QString description = localizedDescription(error);
    // The search is case-sensitive and also finds a marker inside a longer word.
    if (description.contains(QLatin1String("PTP")) || description.contains(QLatin1String("LIBMTP")))
        return fallback;
    return description;
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceError &e) {
        return e.code() == DeviceError::Code::cancelled;
    } catch (const runtime::CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isDisconnection(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceError &e) {
        // Any other code, cancelled included, gives false.
        return e.code() == DeviceError::Code::disconnected;
    } catch (...) {
        return false;
    }
}

} // namespace device
