#include "DragExport.h"

#include "AppModel.h"
#include "runtime/Clock.h"

#include <QEventLoop>

namespace model {

namespace {

const QString uriList = QStringLiteral("text/uri-list");

} // namespace

DragExport::DragExport(AppModel *model, QList<device::RemoteItem> items,
                       std::shared_ptr<device::DeviceBackend> backend)
    : m_model(model), m_items(std::move(items)), m_backend(std::move(backend)),
      m_state(std::make_shared<DragExportState>())
{}

DragExport::~DragExport() = default;

QStringList DragExport::formats() const
{
    return {uriList};
}

bool DragExport::hasFormat(const QString &mimeType) const
{
    return mimeType == uriList;
}

QVariant DragExport::retrieveData(const QString &mimeType, QMetaType type) const
{
    if (mimeType != uriList)
        return {};
    const QList<QUrl> urls = exported();
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString) {
        QByteArray text;
        for (const QUrl &url : urls)
            text += url.toEncoded() + "\r\n";
        return type.id() == QMetaType::QString ? QVariant(QString::fromUtf8(text)) : QVariant(text);
    }
    QVariantList list;
    for (const QUrl &url : urls)
        list.append(url);
    return list;
}

QList<QUrl> DragExport::exported() const
{
    if (!m_state->started) {
        m_state->started = true;
        if (!m_model) {
            m_state->done = true;
            return {};
        }
        m_model->startDragExport(m_items, m_backend, m_state);
    }
    if (!m_state->done) {
        // Qt asks for drag data synchronously; the export runs on this thread's event loop.
        QEventLoop loop;
        m_state->waiting.push_back(&loop);
        runtime::Clock &clock = runtime::Clock::current();
        const runtime::Clock::TimerId timer = clock.schedule(waitLimit, [&loop] { loop.quit(); });
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        clock.unschedule(timer);
        std::erase(m_state->waiting, &loop);
        if (!m_state->done && m_model)
            m_model->setNotice(QStringLiteral("Copying from the phone took too long for this drag. Use “Copy "
                                              "to Computer” for large items."));
    }
    return m_state->done ? m_state->urls : QList<QUrl>{};
}

} // namespace model
