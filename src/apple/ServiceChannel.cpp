/*
 * Starts a device service, connects to it and exchanges length-prefixed property lists over the
 * connection. The order is fixed: lockdown gives a descriptor, the descriptor gives a plain
 * connection, TLS is added when the descriptor asks for it, and only then does a channel exist.
 * Outgoing values pass through libplist to XML, while incoming bytes go straight to PlistParser.
 * The thread's TLS errors are cleared ahead of the calls that may use TLS, because a stale one
 * would make a healthy connection look failed.
 */
#include "ServiceChannel.h"

#include "IOSConnection.h"
#include "ThreadTLSErrors.h"

#include <QDeadlineTimer>
#include <QtEndian>
#include <algorithm>

namespace apple {

namespace {

// Fills `data` within `deadline`: false on silence (`silent` set) or a failed connection.
bool receiveExactly(service_client_t client, char *data, quint32 length, const QDeadlineTimer &deadline,
                    bool &silent)
{
    quint32 done = 0;
    while (done < length) {
        // The deadline is absolute, so time spent in earlier rounds is not given back: of 5000 ms
        // in all, a round that begins after 2000 ms may wait 3000.
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0) {
            silent = true;
            return false;
        }
        uint32_t got = 0;
        clearThreadTLSErrors();
        const service_error_t code = service_receive_with_timeout(client, data + done, length - done, &got,
                                                                  unsigned(std::max<qint64>(remaining, 1)));
        // Counted before the code is looked at, so bytes delivered by a call that then timed out
        // are kept. The min holds `done` within `length`.
        done += std::min(got, length - done);
        if (code == SERVICE_E_TIMEOUT)
            continue;
        if (code != SERVICE_E_SUCCESS)
            return false;
    }
    return true;
}

} // namespace

ServiceDescriptorHandle startService(idevice_t device, const char *name, int &code)
{
    LockdownHandle lockdown;
    clearThreadTLSErrors();
    code = lockdownd_client_new_with_handshake(device, out(lockdown), IOSConnection::clientLabel);
    if (code != LOCKDOWN_E_SUCCESS)
        return {};
    ServiceDescriptorHandle service;
    clearThreadTLSErrors();
    code = lockdownd_start_service(lockdown.get(), name, out(service));
    // Success without a descriptor becomes an error, so an empty handle always comes with a code
    // other than success.
    if (code == LOCKDOWN_E_SUCCESS && !service)
        code = LOCKDOWN_E_UNKNOWN_ERROR;
    return code == LOCKDOWN_E_SUCCESS ? std::move(service) : ServiceDescriptorHandle();
}

service_error_t connectService(idevice_t device, const ServiceDescriptorHandle &service,
                               ServiceHandle &client)
{
    // Emptied first and filled only after the handshake, so a failure at any step leaves the
    // caller without a half-made connection.
    client.reset();
    if (!service)
        return SERVICE_E_INVALID_ARG;
    // The library's client would start TLS itself and drop the handshake's result; a copy of the
    // descriptor without TLS makes the plain connection, and the handshake runs here, once.
    lockdownd_service_descriptor plain = *service;
    plain.ssl_enabled = 0;
    ServiceHandle made;
    service_error_t code = service_client_new(device, &plain, out(made));
    if (code == SERVICE_E_SUCCESS && !made)
        code = SERVICE_E_UNKNOWN_ERROR;
    if (code != SERVICE_E_SUCCESS)
        return code;
    if (service->ssl_enabled) {
        clearThreadTLSErrors();
        code = service_enable_ssl(made.get());
        if (code != SERVICE_E_SUCCESS)
            return code;
    }
    client = std::move(made);
    return SERVICE_E_SUCCESS;
}

int serviceSocket(service_client_t client)
{
    // libimobiledevice 1.3.0's service client holds nothing but its device connection
    // (src/service.h) and has no call that hands it out.
    if (!client)
        return -1;
    // Reads the start of the client's memory as its connection pointer. This depends on the
    // library's private layout, so another libimobiledevice version needs that layout checked
    // again.
    const idevice_connection_t connection = *reinterpret_cast<idevice_connection_t *>(client);
    int fd = -1;
    if (!connection || idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS)
        return -1;
    return fd;
}

std::optional<ServiceChannel> ServiceChannel::open(idevice_t device, const ServiceDescriptorHandle &service,
                                                   service_error_t &code)
{
    ServiceHandle client;
    code = connectService(device, service, client);
    if (code != SERVICE_E_SUCCESS)
        return std::nullopt;
    return ServiceChannel(std::move(client));
}

bool ServiceChannel::send(const PlistValue &message)
{
    const PlistHandle node(plistNode(message));
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    const std::unique_ptr<char, FreeWith<plist_to_xml_free>> owned(xml);
    if (!xml)
        return false;
    // 300 bytes of XML get the prefix 00 00 01 2C and make a frame of 304 bytes.
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(length, frame.data());
    frame.append(xml, qsizetype(length));
    for (qsizetype done = 0; done < frame.size();) {
        uint32_t sent = 0;
        clearThreadTLSErrors();
        // One call may take only part of the frame, so the loop goes on from `done`. Success with
        // nothing sent counts as failure, since the loop would make no progress.
        if (service_send(m_client.get(), frame.constData() + done, uint32_t(frame.size() - done), &sent) !=
                SERVICE_E_SUCCESS ||
            sent == 0)
            return false;
        done += qsizetype(sent);
    }
    return true;
}

ServiceChannel::Reply ServiceChannel::receive(std::chrono::milliseconds limit, quint32 largest,
                                              const PlistParser::Limits &limits)
{
    // One deadline covers header and body together, so a slow header leaves less time for the
    // body.
    const QDeadlineTimer deadline(limit);
    bool silent = false;
    char header[4];
    if (!receiveExactly(m_client.get(), header, 4, deadline, silent))
        return {silent ? Reply::Kind::silence : Reply::Kind::closed, {}, 0, {}};
    const quint32 length = qFromBigEndian<quint32>(header);
    // `largest` includes the four length bytes: with 1000, the longest body accepted has 996. The
    // test comes before the allocation, so a huge announced length costs no memory. A refused body
    // stays in the stream, where a further receive() would take its first bytes for a length.
    if (length == 0 || length > largestMessage || quint64(length) + 4 > largest)
        return {};
    QByteArray body(qsizetype(length), Qt::Uninitialized);
    if (!receiveExactly(m_client.get(), body.data(), length, deadline, silent))
        return {silent ? Reply::Kind::silence : Reply::Kind::closed, {}, 0, {}};
    Reply reply;
    reply.size = length + 4;
    // A body that doesn't parse keeps the default kind, broken, but still reports its size.
    std::optional<PlistValue> value = PlistParser::parse(body, limits, &reply.spent);
    if (value) {
        reply.kind = Reply::Kind::message;
        reply.value = std::move(*value);
    }
    return reply;
}

} // namespace apple
