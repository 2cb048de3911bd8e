#pragma once

#include "DeviceHandles.h"
#include "PlistParser.h"
#include "PlistValue.h"

#include <QString>
#include <chrono>

namespace apple {

// Starts the service `name` on `device` through a lockdown session of its own, as
// libimobiledevice's service factory does: every service of the device starts here. Gives the
// service's descriptor, or none with the lockdown error in `code`.
ServiceDescriptorHandle startService(idevice_t device, const char *name, int &code);

// Connects to a started service and starts TLS on it when the device asks for it.
// libimobiledevice 1.3.0's own client ignores a failed handshake and hands out a client that can
// carry no request; here the handshake's failure is the answer (SERVICE_E_SSL_ERROR).
service_error_t connectService(idevice_t device, const ServiceDescriptorHandle &service,
                               ServiceHandle &client);

// The socket under a service connection; -1 when it has none. Only for waiting on it or shutting
// it down: the descriptor stays the library's.
int serviceSocket(service_client_t client);

// A property-list service (house_arrest, installation_proxy) spoken over its raw connection: each
// message a 32-bit big-endian length and a property list. Answers are read by PlistParser, so a
// device's texts, nesting or shared references can neither abort nor exhaust the app, and every
// wait has a limit.
class ServiceChannel
{
public:
    struct Reply
    {
        enum class Kind
        {
            message, // `value` holds it
            silence, // nothing within the limit
            closed,  // the connection failed or was closed
            broken,  // the answer was no readable property list
        };
        Kind kind = Kind::broken;
        PlistValue value;
        quint32 size = 0;         // bytes received for the message, its length included
        PlistParser::Spent spent; // what reading it took of the limits
    };

    // A channel on the service just started; none when no connection could be made, with
    // connectService's error in `code`.
    static std::optional<ServiceChannel> open(idevice_t device, const ServiceDescriptorHandle &service,
                                              service_error_t &code);

    // Sends `message` as XML; false when the connection failed.
    bool send(const PlistValue &message);
    // The next message, waiting at most `limit`; one longer than `largest` bytes is broken and
    // left unread, and it is read within `limits`.
    Reply receive(std::chrono::milliseconds limit) { return receive(limit, largestMessage + 4, {}); }
    Reply receive(std::chrono::milliseconds limit, quint32 largest, const PlistParser::Limits &limits);

    // The socket under the channel (serviceSocket()).
    int socket() const { return serviceSocket(m_client.get()); }

    // The connection itself, for the AFC conversation that follows VendDocuments.
    ServiceHandle release() { return std::move(m_client); }

    // The largest message read; a longer one is broken.
    static constexpr quint32 largestMessage = 16u << 20;

private:
    explicit ServiceChannel(ServiceHandle client) : m_client(std::move(client)) {}

    ServiceHandle m_client;
};

} // namespace apple
