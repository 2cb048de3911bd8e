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

void DragExportState::abandon()
{
    if (done)
        return;
    abandoned = true;
    if (const std::shared_ptr<transfer::TransferJob> running = job.lock(); running && !running->hasEnded())
        running->token()->cancel();
}

DragExport::~DragExport()
{
    // The drag is over: files nobody can drop any more are not fetched.
    m_state->abandon();
}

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
    // Held here: a drag that ends while the request waits may take this object with it.
    const std::shared_ptr<DragExportState> state = m_state;
    const QPointer<AppModel> model = m_model;
    if (state->abandoned)
        return {};
    if (!state->started) {
        state->started = true;
        if (!model) {
            state->done = true;
            return {};
        }
        model->startDragExport(m_items, m_backend, state);
    }
    if (!state->done) {
        // Qt asks for drag data synchronously; the export runs on this thread's event loop, which
        // keeps taking the user's input meanwhile.
        QEventLoop loop;
        state->waiting.push_back(&loop);
        runtime::Clock &clock = runtime::Clock::current();
        const runtime::Clock::TimerId timer = clock.schedule(waitLimit, [&loop] { loop.quit(); });
        loop.exec();
        clock.unschedule(timer);
        std::erase(state->waiting, &loop);
        if (!state->done && !state->abandoned) {
            state->abandon();
            if (model)
                model->setNotice(
                    QStringLiteral("Copying from the phone took too long for this drag. Use “Copy "
                                   "to Computer” for large items."));
        }
    }
    return state->done ? state->urls : QList<QUrl>{};
}

} // namespace model
