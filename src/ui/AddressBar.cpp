/*
 * Shows the model's location as a row of flat buttons with chevrons between them, inside a strip
 * that scrolls sideways, and paints the rounded box around it. Signals from the model lead to
 * rebuild, which discards the row and makes a new one through addCrumb and addSeparator. Clicks go
 * to the model, and the change of location that follows brings the next rebuild. m_parts holds
 * everything to discard, m_crumbs just the buttons in it. m_scrollPending is shared by rebuild and
 * the scroll bar's handler.
 */
#include "AddressBar.h"

#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace ui {
namespace {

// Crumbs longer than this are elided in the middle; the full name is the tooltip.
constexpr int maxCrumbWidth = 260;

} // namespace

AddressBar::AddressBar(model::AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setFixedHeight(30);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(1, 1, 8, 1);
    layout->setSpacing(4);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // Its crumbs take focus themselves; the strip around them would be a stop that shows nothing.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Viewport and content stay unfilled so that the box drawn in paintEvent shows through behind
    // the crumbs.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    m_row = new QHBoxLayout(m_content);
    m_row->setContentsMargins(4, 0, 4, 0);
    m_row->setSpacing(0);
    // This stretch has to stay the last item of the row. It pushes the crumbs to the left, and
    // both addCrumb and addSeparator insert at count() - 1, just before it: the first crumb goes
    // to index 0, the chevron after it to index 1.
    m_row->addStretch(1);
    m_scroll->setWidget(m_content);
    layout->addWidget(m_scroll, 1);

    m_refresh = new QToolButton(this);
    m_refresh->setAutoRaise(true);
    m_refresh->setIcon(symbolIcon(QStringLiteral("arrow.clockwise")));
    m_refresh->setToolTip(
        tr("Refresh (%1)").arg(QKeySequence(Qt::CTRL | Qt::Key_R).toString(QKeySequence::NativeText)));
    layout->addWidget(m_refresh);
    connect(m_refresh, &QToolButton::clicked, &m_model, [m = &m_model] { m->reload(); });

    // The flag is set before rebuild because rebuild reads it in its last step.
    connect(&m_model, &model::AppModel::locationChanged, this, [this] {
        m_scrollPending = true;
        rebuild();
    });
    // These rebuild the crumbs without setting the flag, so news about the phone alone doesn't
    // start the scrolling.
    for (auto signal : {&model::AppModel::deviceNameChanged, &model::AppModel::deviceSymbolChanged,
                        &model::AppModel::storagesChanged})
        connect(&m_model, signal, this, &AddressBar::rebuild);
    // Once the location has changed, the trail keeps its end in view whenever the crumbs are
    // laid out anew (the new crumbs are shown and measured on a later turn of the event loop).
    connect(m_scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_scrollPending)
            m_scroll->horizontalScrollBar()->setValue(max);
    });
    rebuild();
}

QToolButton *AddressBar::addCrumb(const QString &title, const QString &symbol)
{
    auto *button = new QToolButton(m_content);
    button->setAutoRaise(true);
    button->setToolButtonStyle(symbol.isEmpty() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    if (!symbol.isEmpty())
        button->setIcon(symbolIcon(symbol));
    // A title that fits comes back unchanged, and the comparison below then leaves the tooltip
    // empty. One 400 pixels wide loses its middle, differs from the title and gets the full name
    // as tooltip.
    const QString shown = button->fontMetrics().elidedText(title, Qt::ElideMiddle, maxCrumbWidth);
    // Phone names are text: "&" must not become a shortcut.
    button->setText(mnemonicSafe(shown));
    button->setToolTip(shown == title ? QString() : plainToolTip(title));
    button->setCursor(Qt::PointingHandCursor);
    m_row->insertWidget(m_row->count() - 1, button);
    m_crumbs.append(button);
    m_parts.append(button);
    return button;
}

void AddressBar::addSeparator()
{
    auto *chevron = new QLabel(m_content);
    // Two thirds of the font height, but at least 8 pixels: a height of 18 gives 12, a height of
    // 10 gives 6 and is raised to 8.
    const int side = std::max(8, fontMetrics().height() * 2 / 3);
    chevron->setPixmap(symbolIcon(QStringLiteral("chevron.right")).pixmap(side, side, QIcon::Disabled));
    chevron->setContentsMargins(2, 0, 2, 0);
    m_row->insertWidget(m_row->count() - 1, chevron);
    m_parts.append(chevron);
}

void AddressBar::rebuild()
{
    // A crumb's click can lead here through the model while that button is still emitting clicked,
    // so the old parts may only be deleted later, from the event loop.
    for (QWidget *part : std::as_const(m_parts))
        part->deleteLater();
    // Deletion comes later, so the old parts must leave the layout now. Otherwise they would be
    // laid out together with the new ones.
    for (QWidget *part : std::as_const(m_parts))
        m_row->removeWidget(part);
    m_parts.clear();
    m_crumbs.clear();

    model::AppModel *model = &m_model;
    const model::Location location = m_model.location();
    QToolButton *device = addCrumb(m_model.deviceName(), m_model.deviceSymbol());
    connect(device, &QToolButton::clicked, model, [model] { model->navigate(model::Location::root()); });

    if (location.isMedia) {
        addSeparator();
        addCrumb(tr("Photos & Videos"), {}); // does nothing when clicked
    }
    // When the storage is no longer in the list, the trail ends at the phone and the folders of
    // the path are left out too.
    if (location.storageID) {
        const auto &storages = m_model.storages();
        const auto storage = std::find_if(storages.cbegin(), storages.cend(),
                                          [&](const auto &s) { return s.id == *location.storageID; });
        if (storage != storages.cend()) {
            addSeparator();
            // The click handler keeps its own copy: the iterator into the storage list may be
            // stale by the time of the click.
            const model::Location root{storage->id, storage->name, {}, false};
            QToolButton *crumb = addCrumb(storage->name, {});
            connect(crumb, &QToolButton::clicked, model, [model, root] { model->navigate(root); });
            for (int i = 0; i < location.path.size(); ++i) {
                addSeparator();
                QToolButton *folder = addCrumb(location.path[i].name, {});
                // Cut the location of the moment of the click after this crumb.
                connect(folder, &QToolButton::clicked, model, [model, i] {
                    model::Location cut = model->location();
                    // With three folders in the path and a click on the second, i is 1 and mid(0,
                    // 2) keeps the first two. If the path has become too short to hold this crumb,
                    // it is passed on uncut.
                    if (i < cut.path.size())
                        cut.path = cut.path.mid(0, i + 1);
                    model->navigate(cut);
                });
            }
        }
    }
    // rangeChanged stays silent when the new trail happens to have the same range as the old one,
    // so the end is sought here too. The maximum may still be that of the old layout; the handler
    // in the constructor corrects it once the range changes.
    if (m_scrollPending)
        m_scroll->horizontalScrollBar()->setValue(m_scroll->horizontalScrollBar()->maximum());
}

void AddressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel of inset puts the centre of the one-pixel pen in the middle of a pixel: a
    // width of 100 gives edges at 0.5 and 99.5, and the outline stays sharp and inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 7, 7);
    painter.fillPath(path, palette().color(QPalette::Base));
    QColor separator = palette().color(QPalette::WindowText);
    separator.setAlphaF(0.18);
    painter.setPen(QPen(separator, 1));
    painter.drawPath(path);
}

} // namespace ui
