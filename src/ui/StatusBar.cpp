/*
 * Shows one line that is either the banner of a finished transfer or a description of the pane and
 * its selection, with the storage's free space at the right. Signals of the model and of the
 * transfer manager all lead to one refresh, which works the texts out anew from the current state
 * instead of tracking what changed. The buttons act on the transfer manager's banner, and the bar
 * follows when that reports the change.
 */
#include "StatusBar.h"

#include "ByteFormat.h"
#include "ElidedLabel.h"
#include "FileManager.h"
#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"
#include "transfer/TransferManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace ui {

QString StatusBar::statusText(const model::AppModel &model)
{
    const model::Location &location = model.location();
    // Neither a storage nor the media view means the top level. This is tested before the loading
    // state, so the storage count shows even while something loads.
    if (!location.storageID && !location.isMedia)
        return countText(model.storages().size(), tr("storage location"));
    if (model.isLoading())
        return tr("Loading…");

    QString text;
    if (location.isMedia) {
        const qint64 videos = model.displayedVideoCount();
        // Photos are whatever is displayed and not a video: 12 displayed with 3 videos reads "9
        // photos, 3 videos".
        text = countText(model.displayedCount() - videos, tr("photo")) + QStringLiteral(", ") +
               countText(videos, tr("video"));
        if (model.isScanningMedia())
            text += tr(". Still looking…");
    } else {
        text = countText(model.displayedCount(), tr("item"));
    }

    const QSet<quint32> &selection = model.selection();
    if (selection.isEmpty())
        return text;
    qint64 selected = 0;
    quint64 total = 0;
    // Walks the shown items rather than taking the selection's size, so a selected id that is not
    // displayed adds neither to the count nor to the bytes.
    const auto count = [&](const QList<device::RemoteItem> &items) {
        for (const auto &item : items) {
            if (selection.contains(item.id)) {
                ++selected;
                total += item.size;
            }
        }
    };
    // The media view's months hold what it shows, so a scan's slices never make the flat list.
    if (location.isMedia) {
        for (const auto &section : model.mediaSections())
            count(section.items);
    } else {
        count(model.displayedItems());
    }
    // With every selected id out of view the text stays as it was, without a "0 selected".
    if (selected > 0) {
        text += QStringLiteral("  ·  ") + countNumber(selected) + tr(" selected");
        // A sum of zero bytes is left out, so folders or empty files do not add a size in
        // brackets.
        if (total > 0)
            text += QStringLiteral(" (") + byteText(total) + QStringLiteral(")");
    }
    return text;
}

QString StatusBar::freeSpaceText(const model::AppModel &model)
{
    const auto storageID = model.location().storageID;
    if (!storageID)
        return {};
    for (const auto &storage : model.storages()) {
        if (storage.id != *storageID)
            continue;
        // A capacity of 0 stands for unknown, and the free figure is then not shown either.
        if (storage.capacity == 0)
            return {};
        return byteText(storage.free) + tr(" free on ") + storage.name;
    }
    return {};
}

StatusBar::StatusBar(model::AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setFont(styledFont(TextStyle::callout, font()));
    setFixedHeight(28);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(12);

    m_status = new ElidedLabel(Qt::ElideRight, this);
    m_bannerIcon = new QLabel(this);
    // Measured after setFont above, so the icon is as high as the smaller callout text beside it.
    const int iconSide = fontMetrics().height();
    m_bannerIcon->setPixmap(symbolIcon(QStringLiteral("checkmark.circle.fill")).pixmap(iconSide, iconSide));
    m_bannerText = new ElidedLabel(Qt::ElideRight, this);
    m_reveal = new QPushButton(tr("Show in File Manager"), this);
    m_reveal->setFlat(true);
    m_reveal->setCursor(Qt::PointingHandCursor);
    m_reveal->setStyleSheet(
        QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; }"));
    m_close = new QToolButton(this);
    m_close->setAutoRaise(true);
    m_close->setIcon(symbolIcon(QStringLiteral("xmark")));
    m_close->setToolTip(tr("Close"));
    // The storage's name may be long: elided, it leaves the status its room.
    m_free = new ElidedLabel(Qt::ElideMiddle, this);
    m_free->setForegroundRole(QPalette::PlaceholderText);

    layout->addWidget(m_status);
    layout->addWidget(m_bannerIcon);
    layout->addWidget(m_bannerText);
    layout->addWidget(m_reveal);
    layout->addWidget(m_close);
    layout->addStretch(1);
    layout->addWidget(m_free);

    transfer::TransferManager *transfers = &m_model.transfers();
    connect(m_reveal, &QPushButton::clicked, this, [this, transfers] {
        // The banner is looked up at the click, not captured, because it may have changed or gone
        // since the button was set up.
        if (transfers->banner())
            showInFileManager(transfers->banner()->reveal,
                              [model = QPointer<model::AppModel>(&m_model)](const QString &message) {
                                  // The message may come after the model is destroyed; the
                                  // QPointer is null by then and the notice is dropped.
                                  if (model)
                                      model->setNotice(message);
                              });
    });
    connect(m_close, &QToolButton::clicked, this, [transfers] { transfers->closeBanner(); });

    // A braced list in a range-for needs one type throughout, so it takes only signals with the
    // same parameter list. A signal with other parameters needs its own connect.
    for (auto signal : {&model::AppModel::locationChanged, &model::AppModel::storagesChanged,
                        &model::AppModel::isLoadingChanged, &model::AppModel::displayedItemsChanged,
                        &model::AppModel::selectionChanged, &model::AppModel::isScanningMediaChanged})
        connect(&m_model, signal, this, &StatusBar::refresh);
    connect(transfers, &transfer::TransferManager::bannerChanged, this, &StatusBar::refresh);
    // The first texts come from here, as no signal has fired yet.
    refresh();
}

void StatusBar::refresh()
{
    const auto &banner = m_model.transfers().banner();
    // Status and banner exclude each other. The hidden status text is not kept up to date; it is
    // set again by the refresh that follows the banner's end.
    m_status->setVisible(!banner);
    m_bannerIcon->setVisible(bool(banner));
    m_bannerText->setVisible(bool(banner));
    m_reveal->setVisible(banner && !banner->reveal.isEmpty());
    m_close->setVisible(bool(banner));
    if (banner) {
        m_bannerText->setText(banner->text);
    } else {
        m_status->setText(statusText(m_model));
    }
    const QString free = freeSpaceText(m_model);
    m_free->setText(free);
    m_free->setVisible(!free.isEmpty());
}

} // namespace ui
