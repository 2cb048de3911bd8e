/*
 * Lays out the address bar, command bar, content area and status bar, chooses which page the
 * content area shows, and takes files dropped on it. The pages are built once in the constructor;
 * afterwards signals from the model and the view mode setting run update, which asks content for
 * the page, fills in its text and switches the stack. Drag events of the stack come in through
 * eventFilter, which shows or hides the highlight with setDropTarget and hands dropped files to
 * the model for upload.
 */
#include "BrowserView.h"

#include "AddressBar.h"
#include "CommandBar.h"
#include "FileTable.h"
#include "IconGrid.h"
#include "Icons.h"
#include "MediaGrid.h"
#include "StatusBar.h"
#include "StoragesView.h"
#include "Texts.h"
#include "ViewModeSetting.h"
#include "model/AppModel.h"

#include <QDragEnterEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ui {

using model::AppModel;

namespace {

// Made without a parent; the layout it is added to gives it one.
QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A centred icon, title, description and optional action, for states with nothing to list.
QWidget *unavailableView(const QString &symbol, const QString &title, QLabel **description,
                         QPushButton **action = nullptr, const QString &actionText = QString())
{
    // The view is returned without a parent, and the labels and button handed out through the
    // pointers belong to it, so they are valid as long as it is. The button is made only when the
    // caller passes a place for it.
    auto *view = new QWidget;
    auto *layout = new QVBoxLayout(view);
    layout->addStretch();
    auto *icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *heading = new QLabel(title);
    // QLabel would otherwise guess the format and could read markup out of the text. The
    // description is set the same way, as it later shows load errors and whatever was typed into
    // the search.
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    heading->setFont(styledFont(TextStyle::title3));
    layout->addWidget(heading);
    *description = new QLabel;
    (*description)->setTextFormat(Qt::PlainText);
    (*description)->setAlignment(Qt::AlignCenter);
    (*description)->setWordWrap(true);
    (*description)->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(*description);
    if (action) {
        *action = new QPushButton(actionText);
        layout->addWidget(*action, 0, Qt::AlignHCenter);
    }
    layout->addStretch();
    return view;
}

// The overlay while a drop would be accepted: a dashed rounded frame and a capsule naming the
// folder. It takes no part in hit-testing, so the drag reaches the content beneath it.
class DropHighlight : public QWidget
{
public:
    explicit DropHighlight(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *layout = new QVBoxLayout(this);
        label = new QLabel;
        label->setTextFormat(Qt::PlainText);
        QFont font = styledFont(TextStyle::title3);
        font.setWeight(QFont::Medium);
        label->setFont(font);
        // fit subtracts the left and right margins when it works out the room for the text.
        label->setContentsMargins(16, 10, 16, 10);
        label->setStyleSheet(QStringLiteral("QLabel { background: palette(window); border-radius: 18px; }"));
        layout->addWidget(label, 0, Qt::AlignCenter);
    }

    // New text has to go through setText below: fit writes m_text into the label again at every
    // resize and would replace anything set on it directly.
    QLabel *label;

    // The capsule's sentence, elided in the middle where the pane is narrower than it.
    void setText(const QString &text)
    {
        // The whole sentence is kept because the label may hold only a shortened form, from which
        // a pane made wider again couldn't restore it.
        m_text = text;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = palette().color(QPalette::Highlight);
        QPainterPath path;
        // The 3-pixel pen is centred 9.5 pixels in from the edge and so covers the band from 8 to
        // 11 pixels.
        path.addRoundedRect(QRectF(rect()).adjusted(9.5, 9.5, -9.5, -9.5), 12, 12);
        QColor fill = accent;
        fill.setAlphaF(0.08);
        painter.fillPath(path, fill);
        QPen pen(accent, 3);
        // Dash lengths count in pen widths. Divided by the width of 3, they come to dashes of 8
        // and gaps of 6 pixels before line caps, so a different pen width needs a different
        // divisor.
        pen.setDashPattern({8.0 / 3, 6.0 / 3});
        painter.setPen(pen);
        painter.drawPath(path);
    }

private:
    void fit()
    {
        const QMargins margins = label->contentsMargins();
        // Leaves 60 pixels around the capsule besides its own margins: a width of 500 gives 500 -
        // 60 - 32 = 408 for the text. In a very narrow pane the difference would be negative and
        // is held at 0.
        const int room = std::max(0, width() - 60 - margins.left() - margins.right());
        label->setText(label->fontMetrics().elidedText(m_text, Qt::ElideMiddle, room));
    }

    QString m_text;
};

} // namespace

BrowserView::BrowserView(AppModel &model, ViewModeSetting &viewMode, QWidget *parent)
    : QWidget(parent), m_model(model), m_viewMode(viewMode)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_addressBar = new AddressBar(m_model);
    auto *address = new QWidget;
    auto *addressLayout = new QVBoxLayout(address);
    addressLayout->setContentsMargins(12, 10, 12, 0);
    addressLayout->addWidget(m_addressBar);
    layout->addWidget(address);

    m_commandBar = new CommandBar(m_model);
    auto *commands = new QWidget;
    auto *commandsLayout = new QVBoxLayout(commands);
    commandsLayout->setContentsMargins(12, 8, 12, 8);
    commandsLayout->addWidget(m_commandBar);
    layout->addWidget(commands);
    // The setting is the one source of the view mode. The bar gets the present value here and
    // reports choices to the setting, whose changed signal, connected further down, updates both
    // the bar and the page.
    m_commandBar->setViewMode(m_viewMode.value());
    connect(m_commandBar, &CommandBar::viewModeChosen, &m_viewMode, &ViewModeSetting::setValue);
    layout->addWidget(divider());

    m_contents = new QStackedWidget;
    m_contents->setObjectName(QStringLiteral("contents"));
    m_media = new MediaGrid(m_model);
    m_storages = new StoragesView(m_model);
    m_loading = new QWidget;
    {
        auto *column = new QVBoxLayout(m_loading);
        column->setSpacing(10);
        column->addStretch();
        auto *spinner = new QProgressBar;
        // An empty range turns the progress bar into a busy indicator, as there is no count to
        // show.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedWidth(120);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        auto *reading = new QLabel(tr("Reading folder…"));
        reading->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(reading, 0, Qt::AlignHCenter);
        auto *patience = new QLabel(tr("Folders with thousands of photos can take a little while."));
        patience->setFont(styledFont(TextStyle::caption));
        patience->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(patience, 0, Qt::AlignHCenter);
        column->addStretch();
    }
    QPushButton *tryAgain = nullptr;
    m_loadError = unavailableView(QStringLiteral("exclamationmark.triangle"), tr("Couldn't read this folder"),
                                  &m_loadErrorText, &tryAgain, tr("Try Again"));
    connect(tryAgain, &QPushButton::clicked, &m_model, &AppModel::reload);
    m_empty = unavailableView(QStringLiteral("folder"), tr("This folder is empty"), &m_emptyText);
    m_noResults = unavailableView(QStringLiteral("magnifyingglass"), QString(), &m_noResultsText);
    m_table = new FileTable(m_model);
    m_icons = new IconGrid(m_model);
    // The order of the pages doesn't matter, since update selects them by pointer and not by
    // index.
    for (QWidget *page :
         {static_cast<QWidget *>(m_media), static_cast<QWidget *>(m_storages), m_loading, m_loadError,
          m_empty, m_noResults, static_cast<QWidget *>(m_table), static_cast<QWidget *>(m_icons)})
        m_contents->addWidget(page);
    layout->addWidget(m_contents, 1);
    layout->addWidget(divider());
    m_statusBar = new StatusBar(m_model);
    layout->addWidget(m_statusBar);

    // Drops land on the content area whatever shows there; the views inside take none themselves.
    m_contents->setAcceptDrops(true);
    m_contents->installEventFilter(this);
    // A child of the stack but not one of its pages, so it can lie over whichever page is current.
    // No layout manages it: setDropTarget and the Resize case of eventFilter give it its size.
    m_highlight = new DropHighlight(m_contents);
    m_highlightText = static_cast<DropHighlight *>(m_highlight)->label;
    // Without this it would appear together with the stack, as child widgets do by default.
    m_highlight->hide();

    // Whatever content reads from the model needs its signal in this list, or the page would go
    // stale when that value changes.
    for (auto signal :
         {&AppModel::locationChanged, &AppModel::isLoadingChanged, &AppModel::loadErrorChanged,
          &AppModel::displayedItemsChanged, &AppModel::searchTextChanged, &AppModel::storagesChanged})
        connect(&m_model, signal, this, &BrowserView::update);
    connect(&m_viewMode, &ViewModeSetting::changed, this, [this] {
        m_commandBar->setViewMode(m_viewMode.value());
        update();
    });
    // No signal has come yet, so the first page is chosen here.
    update();
}

// The order of the tests is the priority of the states. Media shows its own page even while
// loading, with an error as the one exception, and without a storage neither loading nor errors
// count. Inside a storage, loading wins over an error, and an error over an empty list.
BrowserView::Content BrowserView::content(const AppModel &model, model::ViewMode mode)
{
    const model::Location &location = model.location();
    if (location.isMedia)
        return model.loadError() ? Content::loadError : Content::media;
    if (!location.storageID)
        return Content::storages;
    if (model.isLoading())
        return Content::loading;
    if (model.loadError())
        return Content::loadError;
    // Nothing displayed has two readings: with a search text it means no match, without one an
    // empty folder.
    if (model.displayedCount() == 0)
        return model.searchText().isEmpty() ? Content::emptyFolder : Content::noResults;
    return mode == model::ViewMode::details ? Content::table : Content::icons;
}

// Hides QWidget::update: called on a BrowserView, this switches pages and doesn't ask for a
// repaint.
void BrowserView::update()
{
    m_content = content(m_model, m_viewMode.value());
    switch (m_content) {
    case Content::media:
        m_contents->setCurrentWidget(m_media);
        break;
    case Content::storages:
        m_contents->setCurrentWidget(m_storages);
        break;
    case Content::loading:
        m_contents->setCurrentWidget(m_loading);
        break;
    case Content::loadError:
        // Dereferencing is sound here because content returns this case only when the model holds
        // an error.
        m_loadErrorText->setText(*m_model.loadError());
        m_contents->setCurrentWidget(m_loadError);
        break;
    case Content::emptyFolder:
        // The invitation to drop files appears only where the phone can be modified, the same
        // condition that setDropTarget applies. Elsewhere the label is emptied and hidden, leaving
        // just the title.
        m_emptyText->setText(m_model.canModify()
                                 ? tr("Drag files here from your file manager to copy them to your phone.")
                                 : QString());
        m_emptyText->setVisible(m_model.canModify());
        m_contents->setCurrentWidget(m_empty);
        break;
    case Content::noResults:
        m_noResultsText->setText(tr("No results for “%1”").arg(m_model.searchText()));
        m_contents->setCurrentWidget(m_noResults);
        break;
    case Content::table:
        m_contents->setCurrentWidget(m_table);
        break;
    case Content::icons:
        m_contents->setCurrentWidget(m_icons);
        break;
    }
}

void BrowserView::setDropTarget(bool on)
{
    // The argument is a wish, m_dropTarget the outcome: a place that can't be modified refuses the
    // drag and shows no highlight. The filter calls this for each drag move, so a change during
    // the drag is noticed.
    m_dropTarget = on && m_model.canModify();
    if (m_dropTarget) {
        m_highlight->setGeometry(m_contents->rect());
        static_cast<DropHighlight *>(m_highlight)
            ->setText(tr("Drop to copy into “%1” on your phone").arg(m_model.title()));
        // Puts the overlay above the pages, which are its siblings.
        m_highlight->raise();
        m_highlight->show();
    } else {
        m_highlight->hide();
    }
}

bool BrowserView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_contents)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // One cast serves both events, since QDragEnterEvent derives from QDragMoveEvent.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        // Only files from outside: a drag of the phone's own items would copy them back onto it.
        const bool fromOutside = drag->source() == nullptr && drag->mimeData()->hasUrls();
        setDropTarget(fromOutside);
        if (fromOutside && m_dropTarget) {
            // The action is set to copy even if the source proposed a move, so that a file manager
            // doesn't remove its originals after the drop. accept keeps this choice, where
            // acceptProposedAction would bring the proposed one back.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        setDropTarget(false);
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // A drop isn't followed by a DragLeave, so the highlight is taken down here, whether or
        // not the files are accepted.
        setDropTarget(false);
        if (drop->source() != nullptr) {
            drop->ignore();
            return true;
        }
        // Only local files have a path to upload. Of two files and a web address dropped together,
        // the two files go on and the address is skipped.
        QStringList paths;
        for (const QUrl &url : drop->mimeData()->urls())
            if (url.isLocalFile())
                paths << url.toLocalFile();
        // An empty list never reaches upload. Its result decides the answer to the source: the
        // drop counts as accepted only when the model took the files.
        if (!paths.isEmpty() && m_model.upload(paths)) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    case QEvent::Resize:
        // Keeps the highlight as large as the stack when the window changes during a drag. The
        // event then goes on, so the stack still handles its own resize.
        m_highlight->setGeometry(m_contents->rect());
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ui
