#pragma once

#include "DoubleClickGate.h"
#include "TileLayout.h"
#include "device/RemoteItem.h"
#include "runtime/Spawn.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <optional>

namespace model {
class AppModel;
}

namespace ui {

// A scrolling grid of item tiles in sections, drawn by hand: only the visible tiles are painted,
// and thumbnails are requested only for visible tiles (requests for tiles scrolled away are
// cancelled). A tile whose request failed asks again only once it is shown again (scrolled back
// into view, the grid shown again, the store emptied), never on a mere repaint. A tile's click is applied on
// release and only when no drag started, so dragging a multi-selection keeps it; a right click opens the item
// menu (see menuIDs). The icon grid and the media grid are its two kinds.
class TileGrid : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TileGrid(model::AppModel &model, QWidget *parent = nullptr);
    ~TileGrid() override;

    const TileLayout &layout() const { return m_layout; }
    // Where a tile is in viewport coordinates (scrolled), for tests.
    QRect tileViewportRect(TileIndex index) const;
    QMenu *openMenu() const { return m_menu; }
    // The ids whose thumbnails are being fetched now.
    QList<quint32> pendingThumbnails() const { return m_pending.keys(); }

    // Lays the tiles out again (the items or the width changed).
    void relayout();

protected:
    virtual TileMetrics metrics() const = 0;
    virtual QList<int> sectionCounts() const = 0;
    virtual const device::RemoteItem &itemAt(TileIndex index) const = 0;
    virtual void paintTile(QPainter &painter, const QRectF &rect, const device::RemoteItem &item,
                           bool selected, const std::optional<QImage> &thumbnail) = 0;
    virtual void paintHeader(QPainter &, const QRectF &, int) {}
    // A click released on a header: true when it hit one of its controls.
    virtual bool headerClicked(int, QPointF) { return false; }
    // A click released outside every tile and header.
    virtual void backgroundClicked() {}
    // Whether a tile asks for a thumbnail at all.
    virtual bool wantsThumbnail(const device::RemoteItem &item) const;

    model::AppModel &m_model;

    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    friend runtime::Task<void> fetchThumbnail(QPointer<TileGrid> grid, model::AppModel *model,
                                              device::RemoteItem item);
    void requestThumbnails(const QList<TileLayout::Span> &visible);
    // A fetch asked of the store at `generation` ended.
    void thumbnailArrived(quint32 id, quint64 generation);
    std::optional<TileIndex> tileAtViewport(QPoint point) const;
    QList<device::RemoteItem> dragItems(TileIndex pressed) const;

    TileLayout m_layout;
    QHash<quint32, runtime::TaskHandle<void>> m_pending;
    // Shown tiles whose request failed since they were shown: not asked again while they stay so.
    QSet<quint32> m_failed;
    quint64 m_storeGeneration = 0; // the store's when m_failed was last looked at
    QPointer<QMenu> m_menu;
    // The press that a release may turn into a click.
    struct Press
    {
        QPoint position;
        std::optional<TileIndex> tile;
        std::optional<int> header;
        Qt::KeyboardModifiers modifiers;
        int clickCount = 1;
    };
    std::optional<Press> m_press;
    DoubleClickGate m_doubleClick;
};

// Paints the tile selection mark: the checkmark in a filled circle of the accent colour.
void paintCheckmark(QPainter &painter, const QRectF &circle, const QColor &accent);
// Paints the play badge: a white triangle on a dark translucent circle.
void paintPlayBadge(QPainter &painter, const QRectF &circle);

} // namespace ui
