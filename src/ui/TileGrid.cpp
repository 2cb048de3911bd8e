/*
 * Draws and operates a grid of tiles whose geometry comes from m_layout in content coordinates;
 * the scroll bar's value is the offset to the viewport. Painting finds the visible tiles, draws
 * them with the pictures the store already has, then starts or cancels fetches to match. A
 * finished fetch reports back to the grid, whose repaint picks the picture up from the store.
 * Mouse input is kept as a pending press that becomes a click on release or a drag on movement.
 * Subclasses supply items, sizes and drawing, and relayout has to run after their items change,
 * before the next paint uses them.
 */
#include "TileGrid.h"

#include "DragOut.h"
#include "FocusRing.h"
#include "ItemMenu.h"
#include "Texts.h"
#include "model/AppModel.h"
#include "model/ThumbnailStore.h"
#include "runtime/Cancellation.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

namespace ui {

// Asks the store for one tile's picture and tells the grid when it came, if the grid is still
// there and the fetch was not cancelled. A free coroutine taking its arguments by value: it may
// outlive nothing it points to without checking.
runtime::Task<void> fetchThumbnail(QPointer<TileGrid> grid, model::AppModel *model, device::RemoteItem item)
{
    // Both values are taken before the wait: the item is moved away below, and the generation has
    // to be that of the moment of asking.
    const quint32 id = item.id;
    const quint64 generation = model->thumbnails().generation();
    auto backend = model->device();
    // Without a device nothing is fetched, but the grid is still told, so that the tile does not
    // remain pending.
    if (backend)
        co_await model->thumbnails().thumbnail(std::move(item), std::move(backend));
    // A cancelled fetch is no longer the grid's: a new one for the same tile may be pending.
    if (grid && !runtime::isCancelled())
        grid->thumbnailArrived(id, generation);
}

TileGrid::TileGrid(model::AppModel &model, QWidget *parent) : QAbstractScrollArea(parent), m_model(model)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown only when the tiles overflow; the layout follows the width the bar leaves.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    new FocusRing(this);
    connect(&m_model, &model::AppModel::selectionChanged, viewport(), [this] { viewport()->update(); });
    connect(&m_model, &model::AppModel::deviceChanged, this, [this] { viewport()->update(); });
}

TileGrid::~TileGrid()
{
    // Fetches hold the model as a plain pointer, and their result is of no use to a grid that is
    // going away.
    for (auto &handle : m_pending)
        handle.cancel();
}

void TileGrid::relayout()
{
    // The layout is built for the viewport's width, so a change of that width needs a new one.
    m_layout = TileLayout(metrics(), viewport()->width(), sectionCounts());
    QScrollBar *bar = verticalScrollBar();
    // The height is rounded up so that the last fraction of a pixel can be reached: content of
    // 1000.2 in a viewport of 400 scrolls from 0 to 601. Content that fits gives 0 and no
    // scrolling.
    bar->setRange(0, std::max(0, int(std::ceil(m_layout.contentHeight())) - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(20, int(m_layout.rowHeight() / 3)));
    viewport()->update();
}

QRect TileGrid::tileViewportRect(TileIndex index) const
{
    // Rounded outwards to whole pixels, so the result covers the tile completely.
    return m_layout.tileRect(index).translated(0, -verticalScrollBar()->value()).toAlignedRect();
}

std::optional<TileIndex> TileGrid::tileAtViewport(QPoint point) const
{
    return m_layout.tileAt(QPointF(point) + QPointF(0, verticalScrollBar()->value()));
}

bool TileGrid::wantsThumbnail(const device::RemoteItem &item) const
{
    return model::ThumbnailStore::canHavePicture(item);
}

void TileGrid::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal top = verticalScrollBar()->value();
    const qreal bottom = top + viewport()->height();
    // From here on everything is drawn in content coordinates, as the layout gives them.
    painter.translate(0, -top);

    const QSet<quint32> &selection = m_model.selection();
    const model::ThumbnailStore &store = m_model.thumbnails();
    const auto visible = m_layout.visibleTiles(top, bottom);
    for (const auto &span : visible) {
        for (int i = span.first; i <= span.last; ++i) {
            const TileIndex index{span.section, i};
            const device::RemoteItem &item = itemAt(index);
            std::optional<QImage> picture;
            // Only looks into the store and never waits; a tile without a picture yet is painted
            // with an empty optional.
            if (m_model.device() && wantsThumbnail(item))
                picture = store.cached(item.id);
            paintTile(painter, m_layout.tileRect(index), item, selection.contains(item.id), picture);
        }
    }
    for (int section : m_layout.visibleHeaders(top, bottom))
        paintHeader(painter, m_layout.headerRect(section), section);
    // Painted last, so that it covers the tiles scrolling beneath it. Its top is relative to the
    // viewport, hence the added scroll offset under the translated painter; the mouse handlers
    // work in viewport coordinates and use it as it is.
    if (const auto pinned = m_layout.pinnedHeader(top)) {
        QRectF rect = m_layout.headerRect(pinned->section);
        rect.moveTop(top + pinned->top);
        paintHeader(painter, rect, pinned->section);
    }
    // Runs on each paint, since scrolling, a new layout and a change of device all end in one.
    requestThumbnails(visible);
}

void TileGrid::requestThumbnails(const QList<TileLayout::Span> &visible)
{
    QSet<quint32> wanted;
    QSet<quint32> shown;
    const model::ThumbnailStore &store = m_model.thumbnails();
    // A new generation means the store was emptied, so earlier failures no longer count.
    if (store.generation() != m_storeGeneration) {
        m_storeGeneration = store.generation();
        m_failed.clear();
    }
    // Without a device both sets stay empty, and the steps below then cancel all fetches and
    // forget all failures.
    if (m_model.device()) {
        for (const auto &span : visible) {
            for (int i = span.first; i <= span.last; ++i) {
                const device::RemoteItem &item = itemAt({span.section, i});
                // "shown" takes each visible tile, while "wanted" takes only those that still need
                // a fetch. The first decides which failures to remember, the second which fetches
                // to keep.
                shown.insert(item.id);
                if (!wantsThumbnail(item) || store.isMissing(item.id) || store.cached(item.id) ||
                    m_failed.contains(item.id))
                    continue;
                // Marked as wanted even when its fetch is already running, as the loop at the end
                // cancels whatever is not in this set.
                wanted.insert(item.id);
                if (!m_pending.contains(item.id))
                    m_pending.insert(item.id, runtime::spawn(fetchThumbnail(this, &m_model, item)));
            }
        }
    }
    // A failed tile scrolled away asks again once it is back.
    m_failed.intersect(shown);
    // Tiles scrolled away need no picture now.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // With fetches pending for 1, 2 and 3 and tiles 2, 3 and 4 wanted, 4 was started above and
        // 1 is cancelled here.
        if (!wanted.contains(it.key())) {
            it->cancel();
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void TileGrid::thumbnailArrived(quint32 id, quint64 generation)
{
    // A cancelled fetch does not get this far, so the entry removed is not that of a newer fetch
    // for the same tile.
    m_pending.remove(id);
    // Neither a picture nor "none" from a store not emptied meanwhile: a failure. Asking again at
    // the repaint this update makes would ask without end.
    const model::ThumbnailStore &store = m_model.thumbnails();
    // If the store was emptied during the fetch, the missing picture says nothing about a failure,
    // and the repaint may ask again.
    if (generation == store.generation() && !store.cached(id) && !store.isMissing(id))
        m_failed.insert(id);
    viewport()->update();
}

void TileGrid::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void TileGrid::scrollContentsBy(int, int)
{
    // Repaints the whole viewport: shifting the pixels already drawn would carry the pinned header
    // along with the tiles.
    viewport()->update();
}

void TileGrid::mousePressEvent(QMouseEvent *event)
{
    // Double clicks are passed on to this handler too, and only real presses may be reported to
    // the gate.
    if (event->type() == QEvent::MouseButtonPress)
        m_doubleClick.pressed(*event);
    if (event->button() != Qt::LeftButton) {
        // A right click selects through the context menu event (menuIDs).
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const QPoint position = event->position().toPoint();
    // Headers are looked up in content coordinates, whereas tileAtViewport adds the scroll offset
    // itself.
    const QPointF content = QPointF(position) + QPointF(0, verticalScrollBar()->value());
    Press press{position, tileAtViewport(position), std::nullopt, event->modifiers(), 1};
    // A pinned header lies over the tiles under it.
    if (const auto pinned = m_layout.pinnedHeader(verticalScrollBar()->value())) {
        QRectF rect = m_layout.headerRect(pinned->section);
        rect.moveTop(pinned->top);
        if (rect.contains(position)) {
            press.tile.reset();
            press.header = pinned->section;
        }
    }
    // An ordinary header counts only where neither a pinned header nor a tile was hit. With none
    // of them the press belongs to the background.
    if (!press.header && !press.tile)
        press.header = m_layout.headerAt(content);
    m_press = press;
    event->accept();
}

void TileGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    // A double click that began elsewhere is no click here: its release finds no press.
    if (!m_doubleClick.admits()) {
        m_press.reset();
        event->accept();
        return;
    }
    mousePressEvent(event);
    // The call above stored the press with a count of 1; the release passes the 2 on to the model.
    if (m_press)
        m_press->clickCount = 2;
}

void TileGrid::hideEvent(QHideEvent *event)
{
    m_doubleClick.forget();
    // Shown again later: every tile asks again.
    m_failed.clear();
    QAbstractScrollArea::hideEvent(event);
}

void TileGrid::mouseMoveEvent(QMouseEvent *event)
{
    // Only a press on a tile can become a drag. One on a header or the background stays a press
    // until the release.
    if (!m_press || !(event->buttons() & Qt::LeftButton) || !m_press->tile)
        return;
    if ((event->position().toPoint() - m_press->position).manhattanLength() <
        QApplication::startDragDistance())
        return;
    // A drag started: the press is no click, and the selection stays as it is.
    const TileIndex pressed = *m_press->tile;
    m_press.reset();
    // The press was cleared before this call, so a release that arrives during or after the drag
    // makes no click.
    startDragOut(this, m_model, dragItems(pressed));
}

QList<device::RemoteItem> TileGrid::dragItems(TileIndex pressed) const
{
    const device::RemoteItem &item = itemAt(pressed);
    const QSet<quint32> &selection = m_model.selection();
    // An unselected tile is dragged alone and the selection is left untouched; a selected one
    // takes all selected items on display with it.
    if (!selection.contains(item.id))
        return {item};
    return model::AppModel::itemsWithIDs(m_model.displayedItems(), selection);
}

void TileGrid::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_press) {
        event->accept();
        return;
    }
    // Copied and cleared before any handler runs, so one press yields at most one click.
    const Press press = *m_press;
    m_press.reset();
    const QPoint position = event->position().toPoint();
    if (press.tile) {
        // Applied only when released on the tile it was pressed on.
        if (tileAtViewport(position) == press.tile)
            m_model.click(itemAt(*press.tile), press.clickCount, press.modifiers);
    } else if (press.header) {
        QRectF rect = m_layout.headerRect(*press.header);
        const qreal scroll = verticalScrollBar()->value();
        // The header may have become pinned, or stopped being so, since the press. Its place is
        // therefore worked out from the scroll position at release.
        if (const auto pinned = m_layout.pinnedHeader(scroll); pinned && pinned->section == *press.header)
            rect.moveTop(pinned->top);
        else
            rect.translate(0, -scroll);
        if (rect.contains(position))
            headerClicked(*press.header, QPointF(position) - rect.topLeft());
    } else if ((position - press.position).manhattanLength() < QApplication::startDragDistance()) {
        // Reached only when the pointer moved less than the drag distance. With a distance of 10,
        // a move of 3 across and 4 down counts as 7 and is still a click.
        backgroundClicked();
    }
    event->accept();
}

void TileGrid::contextMenuEvent(QContextMenuEvent *event)
{
    const auto tile = tileAtViewport(event->pos());
    if (tile)
        m_menu = popupItemMenu(m_model, menuIDs(m_model, itemAt(*tile).id), event->globalPos(), this);
    event->accept();
}

bool TileGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        // The tile's rectangle goes along so that the tooltip closes when the pointer leaves that
        // tile; between tiles an open one is hidden.
        if (const auto tile = tileAtViewport(help->pos()))
            QToolTip::showText(help->globalPos(), plainToolTip(itemAt(*tile).name), viewport(),
                               tileViewportRect(*tile));
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void paintCheckmark(QPainter &painter, const QRectF &circle, const QColor &accent)
{
    // Saved and restored, so the caller's pen and brush survive.
    painter.save();
    // The outline grows with the mark but never falls below one unit: 2 for a circle of 28, 1 for
    // a circle of 10.
    painter.setPen(QPen(Qt::white, std::max(1.0, circle.width() / 14)));
    painter.setBrush(accent);
    painter.drawEllipse(circle);
    const qreal s = circle.width();
    QPen pen(Qt::white, std::max(1.5, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF o = circle.topLeft();
    // Corners are fractions of the diameter. In a circle of 100 the stroke runs from (28, 52) down
    // to (44, 67) and up to (72, 36).
    painter.drawPolyline(QPolygonF{o + QPointF(s * 0.28, s * 0.52), o + QPointF(s * 0.44, s * 0.67),
                                   o + QPointF(s * 0.72, s * 0.36)});
    painter.restore();
}

void paintPlayBadge(QPainter &painter, const QRectF &circle)
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(255 * 0.45)));
    painter.drawEllipse(circle);
    const qreal s = circle.width();
    const QPointF o = circle.topLeft();
    painter.setBrush(Qt::white);
    // The three corners average to (0.5, 0.5), which puts the triangle's centre of mass at the
    // circle's centre although its tip reaches further right than its base does left.
    painter.drawPolygon(QPolygonF{o + QPointF(s * 0.38, s * 0.28), o + QPointF(s * 0.74, s * 0.5),
                                  o + QPointF(s * 0.38, s * 0.72)});
    painter.restore();
}

} // namespace ui
