#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace device {

// The one error of the device layer. `failed` carries a complete sentence for the user;
// `disconnected` means the phone is gone (or its backend closed); `cancelled` is a silent stop
// asked for by a progress function.
class DeviceError : public std::exception
{
public:
    enum class Code
    {
        failed,
        disconnected,
        cancelled
    };

    static DeviceError failed(QString message) { return DeviceError(Code::failed, std::move(message)); }
    static DeviceError disconnected() { return DeviceError(Code::disconnected, {}); }
    // A lost phone that left something the user must know of: `detail` follows the usual words.
    static DeviceError disconnected(QString detail)
    {
        return DeviceError(Code::disconnected, std::move(detail));
    }
    static DeviceError cancelled() { return DeviceError(Code::cancelled, {}); }

    Code code() const { return m_code; }
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    // The text the user sees for any error: its description, or `fallback` when that
    // description carries the MTP library's internal markers "PTP" or "LIBMTP".
    static QString userMessage(const std::exception_ptr &error, const QString &fallback);

private:
    DeviceError(Code code, QString message);

    Code m_code;
    QString m_message;
    QByteArray m_what;
};

// Whether `error` is a silent stop: DeviceError::cancelled or the runtime's cancellation.
bool isCancellation(const std::exception_ptr &error);
// Whether `error` is DeviceError::disconnected.
bool isDisconnection(const std::exception_ptr &error);

} // namespace device
