/*
 * Shows the model's media as sections of tiles, and other pages while there are none.
 * MediaGridView gives TileGrid the counts, items, metrics and painting, reading the model's
 * mediaSections each time, and lays itself out again when they change. Section and item numbers
 * are therefore indexes that hold until the next change. MediaGrid stacks this view with a waiting
 * page and a message page, and refresh chooses between them from the item count, scan state,
 * search text and filter.
 */
#include "MediaGrid.h"

#include "ByteFormat.h"
#include "ElidedLabel.h"
#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ui {

// The fonts come first, since metrics() measures the title font during relayout. The layout is
// started here because the overrides of this class aren't reachable from the base constructor.
MediaGridView::MediaGridView(model::AppModel &model, QWidget *parent) : TileGrid(model, parent)
{
    m_titleFont = styledFont(TextStyle::title3, font());
    m_titleFont.setWeight(QFont::DemiBold);
    m_stripFont = styledFont(TextStyle::caption2, font());
    m_stripFont.setWeight(QFont::DemiBold);
    m_stripFont = tabularDigits(m_stripFont);
    connect(&m_model, &model::AppModel::mediaSectionsChanged, this, &MediaGridView::relayout);
    relayout();
}

TileMetrics MediaGridView::metrics() const
{
    TileMetrics metrics; // columns 120 to 170 points, 3 apart; padded 12 left, right and bottom
    // 12 above the title and 6 below it, the same margins paintHeader and actionRect use; they
    // have to change together. A title font 24 high gives 42.
    metrics.headerHeight = 12 + QFontMetricsF(m_titleFont).height() + 6;
    return metrics;
}

QList<int> MediaGridView::sectionCounts() const
{
    QList<int> counts;
    const auto &sections = m_model.mediaSections();
    counts.reserve(sections.size());
    for (const auto &section : sections)
        counts.append(int(section.items.size()));
    return counts;
}

// The index must be valid for the present sections, and the reference holds until the model
// changes them.
const device::RemoteItem &MediaGridView::itemAt(TileIndex index) const
{
    return m_model.mediaSections().at(index.section).items.at(index.item);
}

// One unselected item is enough for “Select”: with 3 and 4 of the items 3, 4 and 5 selected, the
// search stops at 5. “Deselect” needs the whole section selected.
QString MediaGridView::headerAction(int section) const
{
    const QSet<quint32> &selection = m_model.selection();
    for (const auto &item : m_model.mediaSections().at(section).items) {
        if (!selection.contains(item.id))
            return tr("Select");
    }
    return tr("Deselect");
}

// Used for both painting and hit testing, so the two agree. The width follows the current label
// and so changes with the selection.
QRectF MediaGridView::actionRect(const QRectF &header, int section) const
{
    const QFontMetricsF metrics(font());
    const qreal width = metrics.horizontalAdvance(headerAction(section)) + 4;
    // On the title's baseline, at the right end.
    const qreal baseline = header.top() + 12 + QFontMetricsF(m_titleFont).ascent();
    // With the header's right edge at 500 and a label 40 wide, the rectangle runs from 454 to 498.
    // The 2 above and below let the centred label land on the title's baseline.
    return QRectF(header.right() - 2 - width, baseline - metrics.ascent() - 2, width, metrics.height() + 4);
}

// Gives the place of the action on screen. A pinned header's top is already in viewport
// coordinates; any other is moved by the scroll position, so one at 900 with a scroll of 700 lies
// at 200.
QRect MediaGridView::headerActionViewportRect(int section) const
{
    const qreal scroll = verticalScrollBar()->value();
    QRectF header = layout().headerRect(section);
    const auto pinned = layout().pinnedHeader(scroll);
    if (pinned && pinned->section == section)
        header.moveTop(pinned->top);
    else
        header.translate(0, -scroll);
    return actionRect(header, section).toAlignedRect();
}

void MediaGridView::paintHeader(QPainter &painter, const QRectF &rect, int section)
{
    const auto &sections = m_model.mediaSections();
    // A number past the model's present sections paints nothing, where the index below would run
    // out of range.
    if (section >= sections.size())
        return;
    // Opaque and as wide as the viewport, so tiles scrolling beneath a pinned header don't show
    // through.
    painter.fillRect(QRectF(0, rect.top(), viewport()->width(), rect.height()),
                     palette().color(QPalette::Base));
    const QRectF inner = rect.adjusted(2, 12, -2, -6);
    const QFontMetricsF titleMetrics(m_titleFont);
    const qreal baseline = inner.top() + titleMetrics.ascent();

    painter.setFont(m_titleFont);
    painter.setPen(palette().color(QPalette::Text));
    const QRectF action = actionRect(rect, section);
    // Keeps 80 free before the action, 8 for the gap and 72 for the count. From 14 to an action at
    // 454, the title gets 360; max() prevents a negative width in a narrow view.
    const QString title = titleMetrics.elidedText(sections[section].title, Qt::ElideRight,
                                                  std::max<qreal>(0, action.left() - inner.left() - 80));
    painter.drawText(QPointF(inner.left(), baseline), title);
    // Measured after eliding, so the count follows the title as shown.
    const qreal titleWidth = titleMetrics.horizontalAdvance(title);

    painter.setFont(font());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(QPointF(inner.left() + titleWidth + 8, baseline),
                     countNumber(sections[section].items.size()));

    painter.setPen(palette().color(QPalette::Link));
    painter.drawText(action, Qt::AlignCenter | Qt::TextSingleLine, headerAction(section));
}

// Takes a position relative to the header's top left corner. Returns false for a click beside the
// action, leaving the selection alone.
bool MediaGridView::headerClicked(int section, QPointF position)
{
    // The header is placed at top 0 but keeps its left edge, and the position is shifted by the
    // same left: with a left of 12, a click at 460 is tested at 472.
    const QRectF header(QPointF(layout().headerRect(section).left(), 0), layout().headerRect(section).size());
    if (!actionRect(header, section).contains(position + QPointF(header.left(), 0)))
        return false;
    m_model.toggleSelection(m_model.mediaSections().at(section).items);
    return true;
}

// Paints in layers, each over the last: the well, the picture or a symbol, the strip of a video,
// the selection.
void MediaGridView::paintTile(QPainter &painter, const QRectF &rect, const device::RemoteItem &item,
                              bool selected, const std::optional<QImage> &thumbnail)
{
    // The well under the picture, mixed once to an opaque colour: opaque fills are the cheap ones.
    const QColor base = palette().color(QPalette::Base), ink = palette().color(QPalette::WindowText);
    // Nine parts base to one part ink: a white base with black ink gives 0.9 in each channel.
    const QColor well =
        QColor::fromRgbF(base.redF() * 0.9 + ink.redF() * 0.1, base.greenF() * 0.9 + ink.greenF() * 0.1,
                         base.blueF() * 0.9 + ink.blueF() * 0.1);
    painter.fillRect(rect, well);
    const bool video = item.mediaKind == device::MediaKind::video;
    // A thumbnail that is absent and one that is a null image both lead to the symbol.
    if (thumbnail && !thumbnail->isNull()) {
        // Scaled to fill the square, the overflow cut off.
        QSizeF size = thumbnail->size();
        // A 400 × 300 picture in a square of 150 becomes 200 × 150, and 25 are cut off at each
        // side.
        size.scale(rect.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2,
                            size.width(), size.height());
        painter.save();
        // Without the clip, the overflow would be painted over the neighbouring tiles.
        painter.setClipRect(rect);
        painter.drawImage(target, *thumbnail);
        painter.restore();
    } else {
        const int side = int(QFontMetricsF(font()).height() * 2);
        painter.save();
        painter.setOpacity(0.55);
        symbolIcon(video ? QStringLiteral("film") : QStringLiteral("photo"))
            .paint(&painter,
                   QRect(int(rect.center().x()) - side / 2, int(rect.center().y()) - side / 2, side, side));
        painter.restore();
    }

    if (video) {
        const QFontMetricsF metrics(m_stripFont);
        const qreal height = metrics.height() + 8;
        const QRectF strip(rect.left(), rect.bottom() - height, rect.width(), height);
        // Fades from clear to 55 percent black, so the white text stays readable on a bright
        // picture.
        QLinearGradient gradient(strip.topLeft(), strip.bottomLeft());
        gradient.setColorAt(0, QColor(0, 0, 0, 0));
        gradient.setColorAt(1, QColor(0, 0, 0, int(255 * 0.55)));
        painter.fillRect(strip, gradient);
        const qreal glyph = metrics.ascent() * 0.8;
        const QPointF origin(strip.left() + 6, strip.center().y() - glyph / 2);
        painter.save();
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        // A triangle pointing right, sized from the font: an ascent of 10 gives a height of 8 and
        // a width of 6.8.
        painter.drawPolygon(
            QPolygonF{origin, origin + QPointF(glyph * 0.85, glyph / 2), origin + QPointF(0, glyph)});
        painter.restore();
        painter.setFont(m_stripFont);
        painter.setPen(Qt::white);
        // The 15 is the 6 before the triangle, the 3 after it and 6 left free at the right end.
        painter.drawText(
            QRectF(origin.x() + glyph + 3, strip.top(), strip.width() - glyph - 15, strip.height()),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, byteText(item.size));
    }

    if (selected) {
        const QColor accent = palette().color(QPalette::Highlight);
        QColor tint = accent;
        tint.setAlphaF(0.15);
        painter.fillRect(rect, tint);
        painter.save();
        painter.setPen(QPen(accent, 3));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its line, so an inset of half its width keeps the whole frame inside
        // the tile.
        painter.drawRect(rect.adjusted(1.5, 1.5, -1.5, -1.5));
        painter.restore();
        // The mark grows with the title font and sits 5 from the top and right edges.
        const qreal side = QFontMetricsF(styledFont(TextStyle::title3, font())).height();
        paintCheckmark(painter, QRectF(rect.right() - 5 - side, rect.top() + 5, side, side), accent);
    }
}

// Builds the three pages once; refresh later fills in texts and switches between them. It runs
// last here because it uses all of them.
MediaGrid::MediaGrid(model::AppModel &model, QWidget *parent) : QStackedWidget(parent), m_model(model)
{
    // Waiting for the scan's first findings.
    m_waiting = new QWidget(this);
    auto *waitingLayout = new QVBoxLayout(m_waiting);
    waitingLayout->setSpacing(10);
    // This stretch and the one at the end share the spare height, which centres the content.
    waitingLayout->addStretch(1);
    auto *spinner = new QProgressBar(m_waiting);
    // A range of 0 to 0 makes the bar a busy indicator without a value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    waitingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *looking = new QLabel(tr("Looking for photos and videos…"), m_waiting);
    looking->setForegroundRole(QPalette::PlaceholderText);
    waitingLayout->addWidget(looking, 0, Qt::AlignHCenter);
    // Elided at the left, so the end of a long path, its innermost folder, stays readable.
    m_scanFolder = new ElidedLabel(Qt::ElideLeft, m_waiting);
    m_scanFolder->setFont(styledFont(TextStyle::caption, font()));
    QPalette faint = m_scanFolder->palette();
    QColor tertiary = faint.color(QPalette::WindowText);
    tertiary.setAlphaF(0.3);
    faint.setColor(QPalette::WindowText, tertiary);
    m_scanFolder->setPalette(faint);
    m_scanFolder->setMaximumWidth(480);
    waitingLayout->addWidget(m_scanFolder, 0, Qt::AlignHCenter);
    waitingLayout->addStretch(1);
    addWidget(m_waiting);

    // The empty and search-without-results views.
    m_message = new QWidget(this);
    auto *messageLayout = new QVBoxLayout(m_message);
    messageLayout->setSpacing(8);
    messageLayout->addStretch(1);
    m_icon = new QLabel(m_message);
    messageLayout->addWidget(m_icon, 0, Qt::AlignHCenter);
    // A long search text is elided: the title never widens the window.
    m_title = new ElidedLabel(Qt::ElideMiddle, m_message);
    m_title->setAlignment(Qt::AlignHCenter);
    QFont titleFont = styledFont(TextStyle::title3, font());
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    messageLayout->addWidget(m_title);
    m_text = new QLabel(m_message);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setForegroundRole(QPalette::PlaceholderText);
    messageLayout->addWidget(m_text, 0, Qt::AlignHCenter);
    messageLayout->addStretch(1);
    addWidget(m_message);

    m_grid = new MediaGridView(model, this);
    addWidget(m_grid);

    // The scan folder is among these because its line on the waiting page is written by refresh
    // too.
    for (auto signal : {&model::AppModel::displayedItemsChanged, &model::AppModel::isScanningMediaChanged,
                        &model::AppModel::mediaScanFolderChanged, &model::AppModel::searchTextChanged,
                        &model::AppModel::mediaFilterChanged})
        connect(&m_model, signal, this, &MediaGrid::refresh);
    refresh();
}

// The order of the tests is the priority. Any item brings up the grid, even during a scan. With
// none, a running scan comes before the search: searching “cat” mid-scan shows the waiting page,
// and “No Results” appears once the scan has ended.
void MediaGrid::refresh()
{
    const bool nothing = m_model.displayedCount() == 0;
    if (nothing && m_model.isScanningMedia())
        m_content = Content::waiting;
    else if (nothing && !m_model.searchText().isEmpty())
        m_content = Content::noResults;
    else if (nothing)
        m_content = Content::empty;
    else
        m_content = Content::grid;

    const int iconSide = 48;
    switch (m_content) {
    case Content::waiting:
        m_scanFolder->setText(m_model.mediaScanFolder());
        setCurrentWidget(m_waiting);
        break;
    case Content::noResults:
        m_icon->setPixmap(symbolIcon(QStringLiteral("magnifyingglass")).pixmap(iconSide, iconSide));
        m_title->setText(tr("No Results for “%1”").arg(m_model.searchText()));
        m_text->setText(tr("Check the spelling or try a new search."));
        setCurrentWidget(m_message);
        break;
    case Content::empty: {
        const model::MediaFilter filter = m_model.mediaFilter();
        // “All” needs a phrase of its own; another filter puts its own name, in lower case, into
        // the title.
        const QString what =
            filter == model::MediaFilter::all ? tr("photos or videos") : model::rawValue(filter).toLower();
        m_icon->setPixmap(symbolIcon(QStringLiteral("photo.on.rectangle.angled")).pixmap(iconSide, iconSide));
        m_title->setText(tr("No %1").arg(what));
        m_text->setText(tr("Nothing like that was found on this phone."));
        setCurrentWidget(m_message);
        break;
    }
    // Nothing is handed over, since the grid follows the sections through its own connection.
    case Content::grid:
        setCurrentWidget(m_grid);
        break;
    }
}

} // namespace ui
