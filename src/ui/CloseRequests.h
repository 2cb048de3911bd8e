#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace ui {

// The window manager's request to close a window (WM_DELETE_WINDOW) reaches Qt's close handling
// only while no window-modal dialog blocks that window: Qt drops it while a sheet is open. This
// filter reads the request off the X connection first and reports it, whatever blocks the window.
// Without an X connection (another platform) it reports nothing.
class CloseRequests : public QAbstractNativeEventFilter
{
public:
    CloseRequests(QWidget &window, std::function<void()> onRequest);
    ~CloseRequests() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    QPointer<QWidget> m_window;
    std::function<void()> m_onRequest;
    quint32 m_protocols = 0;
    quint32 m_delete = 0;
};

} // namespace ui
