/*
 * Supplies icons for the design's symbol names and for the file types of device items. Either
 * request becomes a list of freedesktop names, and themeIcon wraps the first one the theme has in
 * a ThemeIconEngine, which chooses the source size and handles selected rows. When the theme has
 * none of them, a PaintedIcon draws a simple picture instead. ensureIconTheme prepares the search
 * paths and the fallback theme once, ahead of the first lookup, and finished icons stay in static
 * caches.
 */
#include "Icons.h"

#include "device/RemoteItem.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <optional>

namespace ui {
namespace {

// Symbol names of the design to freedesktop icon names, tried in order.
const QHash<QString, QStringList> &symbolTable()
{
    // Built on the first call. An empty list, as for chevron.left, means the symbol is always
    // painted; a symbol absent from the table ends up the same way, because value() then returns
    // an empty list.
    static const QHash<QString, QStringList> table{
        {"app", {"applications-other", "application-x-addon", "package-x-generic"}},
        {"arrow.clockwise", {"view-refresh", "view-refresh-symbolic"}},
        {"arrow.down.app", {"download", "document-save"}},
        {"arrow.down.circle", {"folder-download", "download"}},
        {"arrow.down.circle.fill", {"folder-download", "download"}},
        {"arrow.down.doc", {"document-export", "document-save", "document-save-symbolic"}},
        {"arrow.left.arrow.right", {"exchange-positions", "view-refresh"}},
        {"arrow.triangle.2.circlepath", {"document-replace", "view-refresh"}},
        {"arrow.up", {"go-up", "go-up-symbolic"}},
        {"arrow.up.doc", {"document-import", "document-open", "document-open-symbolic"}},
        {"bolt.fill", {"battery-100-charging", "battery-full-charging-symbolic"}},
        {"bubble.left.and.bubble.right", {"dialog-messages", "mail-message"}},
        {"cable.connector", {"drive-removable-media-usb", "drive-removable-media"}},
        {"camera", {"camera-photo", "camera-photo-symbolic"}},
        {"camera.viewfinder", {"view-preview", "camera-photo"}},
        {"checkmark.circle", {"edit-select-all", "edit-select-all-symbolic"}},
        {"checkmark.circle.fill", {"emblem-success", "dialog-ok", "emblem-ok-symbolic"}},
        {"chevron.left", {}},
        {"chevron.right", {}},
        {"doc", {"folder-documents", "text-x-generic"}},
        {"doc.on.doc", {"edit-copy", "edit-copy-symbolic"}},
        {"exclamationmark.triangle", {"dialog-warning", "dialog-warning-symbolic"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "dialog-warning-symbolic"}},
        {"film", {"video-x-generic", "folder-videos"}},
        {"folder", {"folder"}},
        {"folder.badge.plus", {"folder-new", "folder-new-symbolic"}},
        {"forward", {"media-skip-forward", "go-next"}},
        {"internaldrive", {"drive-harddisk", "drive-harddisk-symbolic"}},
        {"ipad", {"tablet", "phone"}},
        {"iphone", {"smartphone", "phone"}},
        {"ipodtouch", {"multimedia-player", "phone"}},
        {"list.bullet", {"view-list-details", "view-list-symbolic"}},
        {"magnifyingglass", {"edit-find", "system-search", "edit-find-symbolic"}},
        {"lock", {"object-locked", "system-lock-screen", "changes-prevent-symbolic"}},
        {"menubar.dock.rectangle", {"user-desktop", "user-desktop-symbolic"}},
        {"music.note", {"folder-music", "audio-x-generic"}},
        {"pencil", {"edit-rename", "document-edit", "document-edit-symbolic"}},
        {"photo", {"image-x-generic"}},
        {"photo.on.rectangle", {"folder-pictures", "image-x-generic"}},
        {"photo.on.rectangle.angled", {"folder-pictures", "image-x-generic"}},
        {"play.circle.fill", {}},
        {"play.fill", {}},
        {"plus.app", {"list-add", "list-add-symbolic"}},
        {"plus.square.on.square", {"edit-copy", "edit-copy-symbolic"}},
        {"sdcard", {"media-flash-sd-mmc", "media-flash", "media-flash-symbolic"}},
        {"smartphone", {"smartphone", "phone"}},
        {"square.grid.2x2", {"view-list-icons", "view-grid", "view-grid-symbolic"}},
        {"trash", {"edit-delete", "edit-delete-symbolic"}},
        {"xmark", {"window-close", "window-close-symbolic"}},
    };
    return table;
}

// The project's own pictures, drawn in the palette's text colour at any size.
class PaintedIcon : public QIconEngine
{
public:
    explicit PaintedIcon(QString symbol) : m_symbol(std::move(symbol)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The palette is read at each paint rather than stored, so a cached icon takes on new
        // colours when the palette changes.
        const QPalette palette = QGuiApplication::palette();
        QColor ink =
            palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                          mode == QIcon::Selected ? QPalette::HighlightedText : QPalette::WindowText);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect).adjusted(1, 1, -1, -1);
        const qreal s = std::min(r.width(), r.height());
        // The largest centred square inside the rect: 24 by 18 leaves 22 by 16 after the inset, so
        // s is 16. The shapes below are given as fractions of s, which lets them scale to any
        // size.
        const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
        // The line grows with the picture but stays at least 1 px wide: 2 px when s is 18, 1 px
        // when s is 6.
        QPen pen(ink, std::max(1.0, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        if (m_symbol == QLatin1String("chevron.right") || m_symbol == QLatin1String("chevron.left")) {
            const bool right = m_symbol == QLatin1String("chevron.right");
            // x0 is the open side and x1 the tip. With s at 20, the right chevron runs from 7 to
            // 13 and the left one from 13 to 7.
            const qreal x0 = box.left() + s * (right ? 0.35 : 0.65),
                        x1 = box.left() + s * (right ? 0.65 : 0.35);
            painter->setPen(pen);
            painter->drawPolyline(QPolygonF{QPointF(x0, box.top() + s * 0.2), QPointF(x1, box.center().y()),
                                            QPointF(x0, box.bottom() - s * 0.2)});
        } else if (m_symbol == QLatin1String("play.fill") || m_symbol == QLatin1String("play.circle.fill")) {
            if (m_symbol == QLatin1String("play.circle.fill")) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(ink);
                painter->drawEllipse(box);
                // The triangle on the disc is painted in the window colour, so it looks cut out of
                // it.
                ink = palette.color(QPalette::Window);
            }
            // For s at 100, play.fill spans 23 to 90 across and 15 to 85 down; on the disc the
            // larger inset shrinks that to 38 to 75 and 30 to 70.
            const qreal inset = m_symbol == QLatin1String("play.fill") ? 0.15 : 0.3;
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawPolygon(
                QPolygonF{QPointF(box.left() + s * (inset + 0.08), box.top() + s * inset),
                          QPointF(box.right() - s * (inset - 0.05), box.center().y()),
                          QPointF(box.left() + s * (inset + 0.08), box.bottom() - s * inset)});
        } else if (m_symbol == QLatin1String("xmark")) {
            painter->setPen(pen);
            const QRectF x = box.adjusted(s * 0.25, s * 0.25, -s * 0.25, -s * 0.25);
            painter->drawLine(x.topLeft(), x.bottomRight());
            painter->drawLine(x.topRight(), x.bottomLeft());
        } else {
            // A plain rounded square: a symbol that has no picture of its own.
            pen.setWidthF(std::max(1.0, s / 14));
            painter->setPen(pen);
            painter->drawRoundedRect(box.adjusted(s * 0.15, s * 0.15, -s * 0.15, -s * 0.15), s * 0.12,
                                     s * 0.12);
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // A new pixmap has undefined content, so it is cleared before anything is painted on it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }

    QIconEngine *clone() const override { return new PaintedIcon(m_symbol); }

private:
    QString m_symbol;
};

// Whether every visible pixel has one colour: a glyph (breeze's small type icons, symbolic
// icons), which its theme means to be drawn in the text colour of where it stands.
bool isGlyph(const QImage &image)
{
    // Takes the first clearly visible pixel as the reference and compares the later ones with it,
    // channel by channel. Against a red of 100, 124 still passes and 125 ends the search. An image
    // with no such pixel is not a glyph.
    std::optional<QRgb> colour;
    for (int y = 0; y < image.height(); ++y) {
        // Reading the line as QRgb needs a 32-bit format without premultiplied alpha; selected()
        // converts to one before it calls this.
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Faint edge pixels carry rounded colours.
            if (qAlpha(line[x]) < 128)
                continue;
            if (!colour) {
                colour = line[x];
            } else if (std::abs(qRed(line[x]) - qRed(*colour)) > 24 ||
                       std::abs(qGreen(line[x]) - qGreen(*colour)) > 24 ||
                       std::abs(qBlue(line[x]) - qBlue(*colour)) > 24) {
                return false;
            }
        }
    }
    return colour.has_value();
}

// A theme icon as a selected row shows it. Qt's Selected mode tints the picture in the highlight
// colour, and a glyph of one colour (breeze's grey-blue text lines, its blue video glyph) is lost on
// the highlight even untinted: a glyph is drawn in the selection's text colour, as the desktops
// draw it; a picture of several colours as it is. It also draws large sizes from the theme's large
// pictures: Qt takes the directory nearest in device pixels, so for a 80 px tile it takes breeze's
// monochrome 22 px folder of the 3x directory (66 px) over the colour 64 or 96.
class ThemeIconEngine : public QIconEngine
{
public:
    explicit ThemeIconEngine(QIcon icon) : m_icon(std::move(icon)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The device's pixel ratio goes into the pixmap request, so the picture stays sharp on a
        // high-density screen.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const QSize size = actualSize(rect.size(), mode, state);
        const QPixmap shownPixmap = scaledPixmap(size, mode, state, scale);
        // The picture is fitted to the rect even when the theme has nothing large enough: with 48
        // as its largest size and a rect of 80, actualSize gives 48 and drawPixmap stretches it to
        // 80.
        const QSize drawn = size.scaled(rect.size(), Qt::KeepAspectRatio);
        painter->drawPixmap(QRect(rect.x() + (rect.width() - drawn.width()) / 2,
                                  rect.y() + (rect.height() - drawn.height()) / 2, drawn.width(),
                                  drawn.height()),
                            shownPixmap);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The theme may be asked for a larger picture than wanted, and the surplus is scaled away
        // below.
        const QSize source = sourceSize(size, shown(mode), state);
        QPixmap pixmap = m_icon.pixmap(source, scale, shown(mode), state);
        if (source != size && !pixmap.isNull() && source.width() > size.width()) {
            const qreal ratio = pixmap.devicePixelRatio();
            // scaled() counts device pixels, hence the multiplication by the ratio. For a size of
            // 80, a 96 px picture at ratio 2 has 192 device pixels and is reduced to 160; with the
            // ratio set again it measures 80.
            pixmap = pixmap.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            pixmap.setDevicePixelRatio(ratio);
        }
        // Recoloured last, so the glyph test and the fill work on the pixels that are really
        // shown.
        if (mode == QIcon::Selected && !pixmap.isNull())
            return selected(pixmap);
        return pixmap;
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize source = sourceSize(size, shown(mode), state);
        // A larger source is reported as the requested size, because scaledPixmap shrinks it to
        // that. A smaller one is reported as it is and is enlarged only in paint.
        return source.width() >= size.width() ? size : source;
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_icon.availableSizes(shown(mode), state);
    }
    QString iconName() override { return m_icon.name(); }
    QIconEngine *clone() const override { return new ThemeIconEngine(m_icon); }

private:
    // Selected is requested as Normal, which keeps Qt from tinting the picture; selected() then
    // does the recolouring. The other modes pass through unchanged.
    static QIcon::Mode shown(QIcon::Mode mode) { return mode == QIcon::Selected ? QIcon::Normal : mode; }

    // The picture for a selected row: a glyph in the selection's text colour.
    static QPixmap selected(const QPixmap &normal)
    {
        QImage image = normal.toImage().convertToFormat(QImage::Format_ARGB32);
        if (!isGlyph(image))
            return normal;
        QPainter painter(&image);
        // SourceIn replaces the colour and keeps the alpha already in the image, so the glyph's
        // soft edges survive.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(),
                         QGuiApplication::palette().color(QPalette::Active, QPalette::HighlightedText));
        // The painter has to let go of the image before it is moved into the pixmap.
        painter.end();
        QPixmap pixmap = QPixmap::fromImage(std::move(image));
        // Without the ratio, a pixmap made for a high-density screen would count as larger than it
        // is.
        pixmap.setDevicePixelRatio(normal.devicePixelRatio());
        return pixmap;
    }

    // The size to ask the theme for: the size itself when the theme draws it whole, else its
    // smallest picture at least that large (scaled down), else its largest.
    QSize sourceSize(const QSize &size, QIcon::Mode mode, QIcon::State state) const
    {
        // Qt's own choice stands when it matches the request exactly. If it is empty, the
        // requested size is passed on as it is.
        const QSize natural = m_icon.actualSize(size, mode, state);
        if (natural == size || natural.isEmpty())
            return natural.isEmpty() ? size : natural;
        QSize larger, largest;
        // For a request of 80 among 22, 64, 96 and 256, larger ends at 96 and largest at 256, so
        // 96 is used. With only 22 and 64 there is no larger one and the choice falls between 64
        // and Qt's own answer.
        for (const QSize &available : m_icon.availableSizes(mode, state)) {
            if (available.width() >= size.width() && available.height() >= size.height() &&
                (larger.isEmpty() || available.width() < larger.width()))
                larger = available;
            if (largest.isEmpty() || available.width() > largest.width())
                largest = available;
        }
        if (!larger.isEmpty())
            return larger;
        // An empty list leaves largest with a width of -1, so natural is returned. The result is
        // not narrower than what Qt offered.
        return largest.width() > natural.width() ? largest : natural;
    }

    QIcon m_icon;
};

// The order of the names is the order of preference. A null icon means that the theme has none of
// them, and the callers that need a picture test for that. The QIcon takes ownership of the
// engine.
QIcon themeIcon(const QStringList &names)
{
    ensureIconTheme();
    for (const QString &name : names) {
        if (QIcon::hasThemeIcon(name))
            return QIcon(new ThemeIconEngine(QIcon::fromTheme(name)));
    }
    return {};
}

} // namespace

void ensureIconTheme()
{
    // The setup runs once per process; calling it before each lookup costs just this check.
    static bool done = false;
    if (done)
        return;
    done = true;
    // Platforms without a desktop theme (offscreen, minimal) search only Qt's resources.
    QStringList paths = QIcon::themeSearchPaths();
    QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // The defaults that the XDG base directory specification gives for an unset or empty variable.
    if (dataDirs.isEmpty())
        dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    for (const QString &dir : dataDirs) {
        const QString icons = QDir::cleanPath(dir + QLatin1String("/icons"));
        // Added behind Qt's own paths, which therefore keep precedence. Duplicates and folders
        // that don't exist are left out.
        if (!paths.contains(icons) && QFileInfo(icons).isDir())
            paths.append(icons);
    }
    QIcon::setThemeSearchPaths(paths);

    const QString current = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    // A real fallback that is already set is respected. Hicolor does not count as one, since it is
    // merely the last resort of the icon theme specification.
    if (!fallback.isEmpty() && fallback != QLatin1String("hicolor"))
        return;
    for (const char *name : {"breeze", "Adwaita"}) {
        const QString theme = QString::fromLatin1(name);
        // A theme is no use as its own fallback. With Adwaita current, breeze is still tried first
        // and becomes the fallback if it is installed; otherwise the loop stops here.
        if (theme == current)
            return;
        for (const QString &base : QIcon::themeSearchPaths()) {
            // A theme counts as installed when its index.theme is found under one of the search
            // paths, including those added above.
            if (QFileInfo::exists(base + QLatin1Char('/') + theme + QLatin1String("/index.theme"))) {
                QIcon::setFallbackThemeName(theme);
                // With no theme, or just hicolor, the one found serves as the main theme too and
                // not only as the fallback.
                if (current.isEmpty() || current == QLatin1String("hicolor"))
                    QIcon::setThemeName(theme);
                return;
            }
        }
    }
}

QStringList themeNamesFor(const QString &symbol)
{
    return symbolTable().value(symbol);
}

bool hasThemeIcon(const QString &symbol)
{
    // True when symbolIcon would use the theme's picture and false when it would paint its own.
    return !themeIcon(themeNamesFor(symbol)).isNull();
}

QIcon symbolIcon(const QString &symbol)
{
    // Filled without a lock, so calls must come from one thread, as with the cache in fileIcon.
    static QHash<QString, QIcon> cache;
    const auto found = cache.constFind(symbol);
    if (found != cache.cend())
        return *found;
    QIcon icon = themeIcon(themeNamesFor(symbol));
    // Guarantees an icon for any symbol, even an unknown one. The painted icon is cached as well,
    // so a failed theme search is not repeated.
    if (icon.isNull())
        icon = QIcon(new PaintedIcon(symbol));
    cache.insert(symbol, icon);
    return icon;
}

QIcon fileIcon(const device::RemoteItem &item)
{
    // One icon per type for the life of the process; only the main thread reads it.
    static QHash<QString, QIcon> typeIconCache;
    // Folders share one key whatever their type field says.
    const QString key = item.isFolder ? QStringLiteral("inode/directory") : item.type.name();
    const auto found = typeIconCache.constFind(key);
    if (found != typeIconCache.cend())
        return *found;
    QStringList names;
    if (item.isFolder) {
        names = {QStringLiteral("folder")};
    } else {
        if (item.type.isValid())
            names << item.type.iconName() << item.type.genericIconName();
        names << QStringLiteral("text-x-generic") << QStringLiteral("unknown");
    }
    QIcon icon = themeIcon(names);
    // PaintedIcon has no shape for "doc", so what appears here is its rounded square.
    if (icon.isNull())
        icon = QIcon(new PaintedIcon(QStringLiteral("doc")));
    typeIconCache.insert(key, icon);
    return icon;
}

} // namespace ui
