#pragma once

#include "TileGrid.h"

#include <QStackedWidget>

class QLabel;
class QProgressBar;

namespace ui {

class ElidedLabel;

// The tiles of the media view: month sections whose header stays pinned at the top until the
// next one pushes it away and selects or deselects its month; square tiles with the thumbnail,
// a strip with the size of a video and a selection mark.
class MediaGridView : public TileGrid
{
    Q_OBJECT

public:
    explicit MediaGridView(model::AppModel &model, QWidget *parent = nullptr);

    // "Select" or "Deselect" for a month.
    QString headerAction(int section) const;
    // Where a month's "Select"/"Deselect" lies, in viewport coordinates (pinning included).
    QRect headerActionViewportRect(int section) const;

protected:
    TileMetrics metrics() const override;
    QList<int> sectionCounts() const override;
    const device::RemoteItem &itemAt(TileIndex index) const override;
    bool wantsThumbnail(const device::RemoteItem &) const override { return true; }
    void paintTile(QPainter &painter, const QRectF &rect, const device::RemoteItem &item, bool selected,
                   const std::optional<QImage> &thumbnail) override;
    void paintHeader(QPainter &painter, const QRectF &rect, int section) override;
    bool headerClicked(int section, QPointF position) override;

private:
    QRectF actionRect(const QRectF &header, int section) const;
    QFont m_titleFont;
    QFont m_stripFont;
};

// The browser's content in the media view: a waiting view while the scan has shown nothing
// yet, the search-without-results and empty views, else the grid.
class MediaGrid : public QStackedWidget
{
    Q_OBJECT

public:
    enum class Content
    {
        waiting,
        noResults,
        empty,
        grid
    };

    explicit MediaGrid(model::AppModel &model, QWidget *parent = nullptr);

    Content content() const { return m_content; }
    MediaGridView *grid() const { return m_grid; }
    ElidedLabel *scanFolderLabel() const { return m_scanFolder; }
    ElidedLabel *messageTitle() const { return m_title; }
    QLabel *messageText() const { return m_text; }

private:
    void refresh();

    model::AppModel &m_model;
    Content m_content = Content::grid;
    QWidget *m_waiting;
    ElidedLabel *m_scanFolder;
    QWidget *m_message;
    QLabel *m_icon;
    ElidedLabel *m_title;
    QLabel *m_text;
    MediaGridView *m_grid;
};

} // namespace ui
