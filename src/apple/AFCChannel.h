#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>

// libimobiledevice's service connection handle, as its header declares it.
struct service_client_private;

namespace apple {

// AFC's framing spoken over a service connection (the AFC service's own, or house_arrest's after
// VendDocuments). Every packet is a 40-byte little-endian header ("CFA6LPAA", entire length,
// header-and-data length, packet number, operation), the operation's data, then its payload.
//
// An answer is read in pieces as it arrives, never sized from its header: an answer larger than
// the request allows is refused before its body is read, so a device can hold no more memory than
// the caller asked for. Every wait ends after `silenceLimit` without a byte: the library's own
// waits end then, and a watch cuts the connection where a wait would not (a send to a device that
// stopped reading, a TLS record that never completes). A connection that silence ended is lost
// as one that failed: a device that answers again is reached only through a new connection. A
// channel whose device sent an unreadable answer is out of step with it and stays broken.
//
// Used on one thread at a time (the "iOS" worker); the watch runs on a thread of its own.
class AFCChannel
{
public:
    // AFC's answer operations.
    static constexpr quint64 statusAnswer = 1;
    static constexpr quint64 dataAnswer = 2;
    static constexpr quint64 handleAnswer = 14;

    struct Answer
    {
        quint64 operation = 0;
        QByteArray data; // everything after the header
    };

    // Takes the connection (freed by release() or the destructor). `noun` names the device in
    // messages.
    AFCChannel(service_client_private *connection, QString noun);
    ~AFCChannel();
    AFCChannel(const AFCChannel &) = delete;
    AFCChannel &operator=(const AFCChannel &) = delete;

    bool isOpen() const { return m_connection != nullptr; }
    // The connection failed, or the device fell silent past the limit.
    bool isLost() const { return m_lost; }
    // Open, and neither failed nor broken.
    bool isSound() const { return m_connection && !m_lost && m_broken.isEmpty(); }

    // Sends one request (`data` after the header, then `payload`) and reads its answer, at most
    // `largestAnswer` bytes after the header. Throws DeviceError: disconnected when the channel is
    // released, the connection fails or the device falls silent (the channel is then lost, and
    // every later exchange fails the same way), failed when its answer cannot be read (the channel
    // is then broken, and every later exchange fails the same way).
    Answer exchange(quint64 operation, const QByteArray &data, const char *payload = nullptr,
                    quint32 payloadLength = 0, quint64 largestAnswer = 1u << 20);
    // The same into `answer`, whose data keeps its memory from one exchange to the next: a copy
    // receives every chunk into one buffer.
    void exchange(Answer &answer, quint64 operation, const QByteArray &data, const char *payload,
                  quint32 payloadLength, quint64 largestAnswer);

    // Frees the connection; later exchanges throw disconnected.
    void release();

    static constexpr std::chrono::milliseconds silenceLimit{5000};
    // How long the watch lets one wait go on, in the arming thread's runnable time: the library's
    // own wait had its chance to end first. Tests shorten it for the channels made afterwards.
    static std::chrono::milliseconds watchLimit();
    static void setWatchLimit(std::chrono::milliseconds limit);

private:
    class Watch;

    void send(const char *data, quint32 length);
    void receive(char *data, quint32 length);
    [[noreturn]] void breakOff(const QString &message);
    [[noreturn]] void loseToSilence();

    service_client_private *m_connection = nullptr;
    QString m_noun;
    quint64 m_packetNumber = 0;
    QString m_broken;    // why the channel is broken; empty while it is not
    bool m_lost = false; // the connection failed
    std::unique_ptr<Watch> m_watch;
    std::chrono::milliseconds m_watchLimit;
};

} // namespace apple
