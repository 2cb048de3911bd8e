#pragma once

#include <QString>
#include <QStringList>

namespace model {

// The connection phase that the sidebar and the connect screen show. Compared only; fields that
// a kind does not carry stay empty.
struct Phase
{
    enum class Kind
    {
        searching,    // no phone found; also after a phone is lost
        connecting,   // a phone was found and is being opened or read
        connected,    // a phone is open and its storages are known
        chargingOnly, // `brand`: an Android phone offering no file access
        busy,         // `device`, `apps`: another program holds the phone
        locked,       // `device`: locked, or access or trust not granted yet
        failed        // `device`, `message`: opening failed
    };

    Kind kind = Kind::searching;
    QString brand;
    QString device;
    QStringList apps;
    QString message;

    static Phase searching() { return {}; }
    static Phase connecting() { return {Kind::connecting, {}, {}, {}, {}}; }
    static Phase connected() { return {Kind::connected, {}, {}, {}, {}}; }
    static Phase chargingOnly(const QString &brand) { return {Kind::chargingOnly, brand, {}, {}, {}}; }
    static Phase busy(const QString &device, const QStringList &apps)
    {
        return {Kind::busy, {}, device, apps, {}};
    }
    static Phase locked(const QString &device) { return {Kind::locked, {}, device, {}, {}}; }
    static Phase failed(const QString &device, const QString &message)
    {
        return {Kind::failed, {}, device, {}, message};
    }

    bool operator==(const Phase &) const = default;
};

} // namespace model
