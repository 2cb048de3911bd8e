/*
 * Watches the native X events for a request to close one window and queues a callback for it. The
 * constructor looks up two atoms and installs the filter only when both are found; the filter
 * compares events with them and with the window's id. It returns false on every path, so Qt still
 * handles the event.
 */
#include "CloseRequests.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace ui {

namespace {

// Asks the X server for the atom of this name and waits for the reply. The 1 asks for existing
// atoms only, so an unknown name gives 0, as a failed request does.
quint32 atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return 0;
    const quint32 value = reply->atom;
    std::free(reply);
    return value;
}

} // namespace

CloseRequests::CloseRequests(QWidget &window, std::function<void()> onRequest)
    : m_window(&window), m_onRequest(std::move(onRequest))
{
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    m_protocols = atom(x11->connection(), "WM_PROTOCOLS");
    m_delete = atom(x11->connection(), "WM_DELETE_WINDOW");
    if (m_protocols && m_delete)
        QCoreApplication::instance()->installNativeEventFilter(this);
}

CloseRequests::~CloseRequests()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool CloseRequests::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || !m_window)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
    if (client->format != 32 || client->type != m_protocols || client->data.data32[0] != m_delete)
        return false;
    // winId() would create a native window where none exists yet, so the attribute is tested
    // first.
    if (!m_window->testAttribute(Qt::WA_WState_Created) || client->window != m_window->winId())
        return false;
    // Reported on a later turn, outside the platform's event processing; Qt goes on with the
    // request as usual (a window that is not blocked also gets its close event).
    QMetaObject::invokeMethod(m_window.data(), m_onRequest, Qt::QueuedConnection);
    return false;
}

} // namespace ui
