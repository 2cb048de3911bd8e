/*
 * Turns the model's list of storages into clickable cards and arranges them in a grid that follows
 * the width. A change of the storages replaces all cards, while a resize only moves and sizes the
 * existing ones. Both end in layoutCards, which relies on m_cards holding just the cards of the
 * content widget now installed.
 */
#include "StoragesView.h"

#include "CapacityBar.h"
#include "ElidedLabel.h"
#include "Icons.h"
#include "SidebarView.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace ui {

using model::AppModel;

namespace {
constexpr int minimumCard = 280;
constexpr int spacing = 14;
constexpr int padding = 20;
} // namespace

StoragesView::StoragesView(AppModel &model, QWidget *parent) : QScrollArea(parent), m_model(model)
{
    setObjectName(QStringLiteral("storages"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(&m_model, &AppModel::storagesChanged, this, &StoragesView::rebuild);
    rebuild();
}

QString StoragesView::unknownCapacityCaption(const device::StorageInfo &storage)
{
    return storage.role == device::StorageInfo::Role::app ? tr("Files shared by this app")
                                                          : tr("Photos and videos");
}

void StoragesView::rebuild()
{
    // The list does not own the cards, the content widget does. It is emptied first because
    // setWidget below deletes the old content together with its cards.
    m_cards.clear();
    auto *content = new QWidget;
    for (const device::StorageInfo &storage : m_model.storages()) {
        // The whole card responds to clicks, its empty parts included.
        auto *card = new QPushButton(content);
        card->setObjectName(QStringLiteral("storage%1").arg(storage.id));
        card->setFlat(true);
        card->setCursor(Qt::PointingHandCursor);
        card->setStyleSheet(
            QStringLiteral("QPushButton { background: palette(alternate-base); border-radius: 10px; } "
                           "QPushButton:hover { background: palette(midlight); }"));
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(14);
        auto *icon = new QLabel;
        icon->setPixmap(symbolIcon(SidebarView::storageSymbol(storage)).pixmap(30, 30));
        icon->setFixedWidth(40);
        icon->setAlignment(Qt::AlignCenter);
        row->addWidget(icon);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(6);
        auto *name = new ElidedLabel(Qt::ElideRight);
        name->setText(storage.name);
        QFont headline = name->font();
        headline.setWeight(QFont::DemiBold);
        name->setFont(headline);
        texts->addWidget(name);
        if (storage.capacity != 0) {
            texts->addWidget(new CapacityBar(storage));
        } else {
            auto *caption = new QLabel(unknownCapacityCaption(storage));
            caption->setFont(styledFont(TextStyle::caption));
            caption->setForegroundRole(QPalette::PlaceholderText);
            texts->addWidget(caption);
        }
        row->addLayout(texts, 1);
        // Labels and bars would otherwise take the mouse from the button. This has to follow
        // addLayout: widgets in the nested column become children of the card only when that
        // column joins the row, and findChildren would miss them earlier.
        for (QWidget *child : card->findChildren<QWidget *>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A push button's own size hint follows its text and icon, here both empty, and ignores
        // the layout inside it, so the height is taken from the row.
        card->setMinimumHeight(row->sizeHint().height());
        // Captured by value, so a click does not depend on the model's list, which may be replaced
        // while the card exists.
        const model::Location root{storage.id, storage.name, {}, false};
        connect(card, &QPushButton::clicked, this, [this, root] { m_model.navigate(root); });
        m_cards.append(card);
    }
    // Has to precede layoutCards, which finds the content through widget().
    setWidget(content);
    layoutCards();
}

void StoragesView::layoutCards()
{
    QWidget *content = widget();
    if (!content)
        return;
    // A widget takes no second layout while it has one. Deleting the old layout leaves the cards
    // alive, since they belong to the content widget.
    delete content->layout();
    auto *grid = new QGridLayout(content);
    grid->setContentsMargins(padding, padding, padding, padding);
    grid->setHorizontalSpacing(spacing);
    grid->setVerticalSpacing(spacing);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    const int width = viewport()->width() - 2 * padding;
    // n cards have only n - 1 gaps, so one gap is added to the width before dividing. A viewport
    // of 640 leaves 600, and 614 / 294 gives 2 columns of 293 each. The max keeps one column in a
    // narrow view and avoids a division by zero below.
    const int columns = std::max(1, (width + spacing) / (minimumCard + spacing));
    // The cap keeps a lone card from stretching: a width of 500 holds one column, and its card
    // stays at 360.
    const int cardWidth = std::min(360, (width - (columns - 1) * spacing) / columns);
    for (int i = 0; i < m_cards.size(); ++i) {
        m_cards[i]->setFixedWidth(std::max(minimumCard, cardWidth));
        grid->addWidget(m_cards[i], i / columns, i % columns);
    }
}

void StoragesView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    layoutCards();
}

} // namespace ui
