/*
 * Shows the state of one transfer job in a dialog with three stacked pages: progress, a question
 * about existing items, and the outcome. The constructor builds the pages once, and setJob
 * subscribes to the job's signals. Those signals and a one-second timer lead to update(), which
 * reads the job afresh, picks the page and fills it with text from the formatting functions at the
 * end. Buttons, Escape and the window's close request don't change pages themselves: they call the
 * transfer manager or answer the question, and the sheet follows when the job reports a change.
 */
#include "TransferSheet.h"

#include "ByteFormat.h"
#include "ElidedLabel.h"
#include "FileManager.h"
#include "Icons.h"
#include "Texts.h"
#include "transfer/TransferManager.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace ui {

using transfer::ConflictPolicy;
using transfer::TransferJob;
using Kind = TransferJob::Kind;
using Stage = TransferJob::Stage;

namespace {

// The values are indexes into m_pages, so their order must match the addWidget calls in the
// constructor.
enum Page
{
    runningPage,
    conflictPage,
    donePage
};

// A kind not handled by the switch yields an empty symbol name. A new kind also needs a branch in
// progressFraction, which otherwise reports 0 for it.
QString kindSymbol(Kind kind)
{
    switch (kind) {
    case Kind::toComputer:
    case Kind::open:
        return QStringLiteral("arrow.down.doc");
    case Kind::toPhone:
        return QStringLiteral("arrow.up.doc");
    case Kind::delete_:
        return QStringLiteral("trash");
    case Kind::install:
        return QStringLiteral("arrow.down.app");
    }
    return {};
}

// The detail line breaks only between its parts ("About 2 min left" stays on one line).
QString wrappedBetweenParts(const QString &line)
{
    // This must be the exact separator that detailLine joins with. If the two differed, the split
    // would find one part and make the whole line unbreakable. Spaces inside a part become
    // no-break spaces, while those around the dot stay ordinary and allow a wrap.
    const QString separator = QStringLiteral("  ·  ");
    QStringList parts = line.split(separator);
    for (QString &part : parts)
        part.replace(QLatin1Char(' '), QChar(0x00A0));
    return parts.join(separator);
}

// QLabel guesses the format by default and would render a file name or failure reason that looks
// like HTML as markup. The label has no parent here; the layout it is added to gives it one.
QLabel *plainLabel(const QString &text = QString())
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *iconLabel(const QString &symbol, int size = 26)
{
    auto *label = new QLabel;
    label->setPixmap(symbolIcon(symbol).pixmap(size, size));
    label->setFixedSize(size + 4, size + 4);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Replaces the widget's whole font, so any change to weight or digits has to come after this call.
// The colour is a palette role, not a fixed value, and so follows a palette change.
void makeSecondary(QWidget *widget, TextStyle style = TextStyle::callout)
{
    widget->setFont(styledFont(style));
    widget->setForegroundRole(QPalette::PlaceholderText);
}

QFont headline()
{
    QFont font = styledFont(TextStyle::body);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Adds an "s" for every count but 1, so 0 gives "0 files". The singular arrives already
// translated, and the ending is added to that translation.
QString noun(qint64 count, const QString &singular)
{
    return count == 1 ? singular : singular + QLatin1Char('s');
}

// The check for a total below 1 avoids dividing by zero before the files have been counted.
double fileFraction(const TransferJob &job)
{
    return job.totalFiles() < 1 ? 0.0 : double(job.doneFiles()) / double(job.totalFiles());
}

// Pages stacked, as large as the page shown. QStackedLayout's heightForWidth, which sizes the
// sheet whenever the page shown holds a word-wrapped label, is the largest of its pages', hidden
// or not and whatever their size policies: once the question had been shown, its height stayed
// for every later view. A parent layout asks a widget's own layout for it, so the layout answers.
class ShownPageLayout final : public QStackedLayout
{
public:
    using QStackedLayout::QStackedLayout;

    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(0, 0); }
    QSize minimumSize() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint() : QSize(0, 0);
    }
    bool hasHeightForWidth() const override
    {
        return currentWidget() && currentWidget()->hasHeightForWidth();
    }
    int heightForWidth(int width) const override
    {
        return currentWidget() ? currentWidget()->heightForWidth(width) : -1;
    }
};

} // namespace

TransferSheet::TransferSheet(transfer::TransferManager &transfers, QWidget *parent)
    : QDialog(parent, Qt::Sheet | Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_transfers(transfers)
{
    setObjectName(QStringLiteral("transferSheet"));
    setWindowModality(Qt::WindowModal);
    // 480 wide, as tall as the page shown. The fixed-size constraint sizes the sheet from its
    // contents, so the width is fixed on the pages: fixed on the sheet it would be overridden.
    auto *layout = new QVBoxLayout(this);
    constexpr int margin = 22;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto *pages = new QWidget;
    // 480 less two margins of 22 leaves pages 436 wide.
    pages->setFixedWidth(480 - 2 * margin);
    m_pages = new ShownPageLayout(pages);
    // The build functions also create the labels, bar and buttons that update() writes to, so they
    // must have run before a job is set. Adding a page to the stack gives it its parent.
    m_pages->addWidget(buildRunning());
    m_pages->addWidget(buildConflict());
    m_pages->addWidget(buildDone());
    layout->addWidget(pages);
    // A stalled copy must not keep showing its last speed: the detail line follows the clock.
    m_ticker = new QTimer(this);
    // The timer is not started here: update() runs it while the job is in the working stage and
    // stops it otherwise.
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &TransferSheet::update);
}

QWidget *TransferSheet::buildRunning()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    m_kindIcon = iconLabel(QStringLiteral("arrow.down.doc"));
    header->addWidget(m_kindIcon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new ElidedLabel(Qt::ElideMiddle);
    m_title->setFont(headline());
    texts->addWidget(m_title);
    m_status = new ElidedLabel(Qt::ElideMiddle);
    makeSecondary(m_status);
    texts->addWidget(m_status);
    header->addLayout(texts, 1);
    layout->addLayout(header);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    // The bar counts thousandths, so it moves in steps of a tenth of a percent. update() switches
    // it to an empty range while the job prepares and must restore this one afterwards.
    m_bar->setRange(0, 1000);
    layout->addWidget(m_bar);
    auto *footer = new QHBoxLayout;
    m_detail = plainLabel();
    makeSecondary(m_detail);
    // Derived from the font makeSecondary has just set; in the other order that call would
    // overwrite it. Digits of equal width keep the line from jittering as the numbers change.
    m_detail->setFont(tabularDigits(m_detail->font()));
    // Bytes, speed and time left may outgrow the row beside Cancel: the line wraps, whole.
    m_detail->setWordWrap(true);
    footer->addWidget(m_detail, 1);
    m_cancel = new QPushButton(tr("Cancel"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one takes
    // Return itself before the dialog's keyPressEvent can swallow it.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, &m_transfers, &transfer::TransferManager::cancel);
    footer->addWidget(m_cancel);
    layout->addLayout(footer);
    return page;
}

QWidget *TransferSheet::buildConflict()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto *question = new QHBoxLayout;
    question->setSpacing(12);
    question->addWidget(iconLabel(QStringLiteral("doc.on.doc")), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_question = plainLabel();
    m_question->setWordWrap(true);
    m_question->setFont(headline());
    texts->addWidget(m_question);
    m_questionDetail = plainLabel();
    m_questionDetail->setWordWrap(true);
    makeSecondary(m_questionDetail, TextStyle::body);
    texts->addWidget(m_questionDetail);
    question->addLayout(texts, 1);
    layout->addLayout(question);

    struct Option
    {
        QString symbol, title, subtitle;
        ConflictPolicy policy;
    };
    // optionButton uses the policy's numeric value as an index into m_options, which is filled in
    // this order. Reordering these entries or the enum alone would put the focus on the wrong
    // answer.
    const Option options[] = {
        {"arrow.triangle.2.circlepath", tr("Replace"), tr("Overwrite what's already there"),
         ConflictPolicy::replace},
        {"forward", tr("Skip"), tr("Leave those items alone and copy the rest"), ConflictPolicy::skip},
        {"plus.square.on.square", tr("Keep both"), tr("Copy with a new name, like “photo (1).jpg”"),
         ConflictPolicy::keepBoth},
    };
    auto *rows = new QVBoxLayout;
    rows->setSpacing(8);
    for (const Option &option : options) {
        auto *button = new QPushButton;
        button->setObjectName(QStringLiteral("option%1").arg(int(option.policy)));
        // Return never answers the question.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: palette(alternate-base); border-radius: 8px; "
                           "text-align: left; } QPushButton:hover { background: palette(midlight); }"));
        auto *label = new QHBoxLayout(button);
        label->setContentsMargins(12, 8, 12, 8);
        label->setSpacing(12);
        auto *icon = iconLabel(option.symbol, 18);
        icon->setFixedWidth(22);
        // The labels lie on top of the button. Letting mouse events through them gives the button
        // the clicks and the hover over its whole area.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(icon);
        auto *words = new QVBoxLayout;
        words->setSpacing(1);
        auto *title = plainLabel(option.title);
        QFont medium = title->font();
        medium.setWeight(QFont::Medium);
        title->setFont(medium);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        words->addWidget(title);
        auto *subtitle = plainLabel(option.subtitle);
        makeSecondary(subtitle);
        subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
        words->addWidget(subtitle);
        label->addLayout(words, 1);
        // A push button sizes itself from its own text and icon, not from a layout placed inside
        // it. Without this minimum the two lines of text would be squeezed.
        button->setMinimumHeight(label->sizeHint().height());
        // The lambda outlives this function, while the options array does not, so it captures a
        // copy of the policy. It looks up the job and its question at the time of the click, and a
        // click after the question has gone does nothing.
        const ConflictPolicy policy = option.policy;
        connect(button, &QPushButton::clicked, this, [this, policy] {
            if (m_job && m_job->conflict())
                m_job->conflict()->answer(policy);
        });
        m_options.append(button);
        rows->addWidget(button);
    }
    layout->addLayout(rows);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    m_conflictCancel = new QPushButton(tr("Cancel"));
    m_conflictCancel->setAutoDefault(false);
    connect(m_conflictCancel, &QPushButton::clicked, &m_transfers, &transfer::TransferManager::cancel);
    bottom->addWidget(m_conflictCancel);
    layout->addLayout(bottom);
    return page;
}

QWidget *TransferSheet::buildDone()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto *outcome = new QHBoxLayout;
    outcome->setSpacing(12);
    m_outcomeIcon = iconLabel(QStringLiteral("checkmark.circle.fill"));
    outcome->addWidget(m_outcomeIcon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_summary = plainLabel();
    m_summary->setWordWrap(true);
    m_summary->setFont(headline());
    texts->addWidget(m_summary);
    m_failureCount = plainLabel();
    makeSecondary(m_failureCount, TextStyle::body);
    texts->addWidget(m_failureCount);
    outcome->addLayout(texts, 1);
    layout->addLayout(outcome);

    auto *scroll = new QScrollArea;
    // A longer list of failures scrolls instead of making the sheet taller.
    scroll->setMaximumHeight(160);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea { background: palette(alternate-base); border-radius: 8px; }"));
    auto *rows = new QWidget;
    m_failureRows = new QVBoxLayout(rows);
    m_failureRows->setContentsMargins(10, 10, 10, 10);
    m_failureRows->setSpacing(6);
    scroll->setWidget(rows);
    m_failureList = scroll;
    layout->addWidget(scroll);

    auto *buttons = new QHBoxLayout;
    m_reveal = new QPushButton(tr("Show in File Manager"));
    m_reveal->setAutoDefault(false);
    // The destination is optional and is read on the click, not when the button is built. The
    // message callback holds a QPointer because it may run after the sheet has been destroyed; it
    // then finds null and emits nothing.
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_job && m_job->destination())
            showInFileManager({*m_job->destination()},
                              [self = QPointer<TransferSheet>(this)](const QString &message) {
                                  if (self)
                                      emit self->cannotReveal(message);
                              });
    });
    buttons->addWidget(m_reveal);
    buttons->addStretch();
    m_close = new QPushButton(tr("Close"));
    // Return presses this button on the last page, the one page where keyPressEvent lets the key
    // through to QDialog.
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, &m_transfers, &transfer::TransferManager::dismiss);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);
    return page;
}

// An index outside the list gives null, so callers that use the result directly rely on the button
// having been built.
QPushButton *TransferSheet::optionButton(ConflictPolicy policy) const
{
    return m_options.value(int(policy));
}

int TransferSheet::currentPage() const
{
    return m_pages->currentIndex();
}

// The old connections go first, since the previous job may live on elsewhere and would keep
// refreshing the sheet. Holding the shared pointer keeps the new job alive while it is shown. A
// null job is allowed: update() then stops the timer and leaves the page as it was.
void TransferSheet::setJob(std::shared_ptr<TransferJob> job)
{
    for (const auto &connection : std::as_const(m_connections))
        QObject::disconnect(connection);
    m_connections.clear();
    m_job = std::move(job);
    if (m_job) {
        // The braced list compiles only while these signals share one type, so a signal with other
        // parameters needs its own connect call.
        for (auto signal :
             {&TransferJob::stageChanged, &TransferJob::currentNameChanged, &TransferJob::totalFilesChanged,
              &TransferJob::doneFilesChanged, &TransferJob::totalBytesChanged, &TransferJob::doneBytesChanged,
              &TransferJob::startedAtChanged, &TransferJob::failuresChanged, &TransferJob::destinationChanged,
              &TransferJob::installPercentChanged, &TransferJob::conflictChanged})
            m_connections.append(connect(m_job.get(), signal, this, &TransferSheet::update));
    }
    update();
}

bool TransferSheet::isActive() const
{
    return m_job && !m_job->hasEnded();
}

// Hides QWidget::update(): calling update() on the sheet refreshes its contents from the job
// instead of scheduling a repaint. It can run at any time and many times over, so each branch sets
// the full state of its page.
void TransferSheet::update()
{
    if (!m_job) {
        m_ticker->stop();
        return;
    }
    const TransferJob &job = *m_job;
    const bool working = job.stage() == Stage::working;
    // Starting a running QTimer restarts its interval. Without the isActive check, frequent
    // progress signals would keep putting off the next tick.
    if (working && !m_ticker->isActive())
        m_ticker->start();
    else if (!working)
        m_ticker->stop();

    // An open question comes before the stage, so it is shown whatever else the job reports.
    if (const auto &question = job.conflict()) {
        // Never truncated: a name of one long word wraps too.
        m_question->setText(wrappableText(conflictHeadline(*question)));
        m_questionDetail->setText(wrappableText(conflictDetail(*question)));
        // Page and focus change just once, when the question appears. Later updates must not pull
        // the focus back from an answer the user has moved to.
        if (m_pages->currentIndex() != conflictPage) {
            m_pages->setCurrentIndex(conflictPage);
            // The question opens on a safe answer: the Cancel button that had focus is gone, and
            // Qt would hand focus to the first answer, Replace, which Space would then choose.
            optionButton(ConflictPolicy::skip)->setFocus(Qt::OtherFocusReason);
        }
    } else if (!job.hasEnded()) {
        m_kindIcon->setPixmap(symbolIcon(kindSymbol(job.kind())).pixmap(26, 26));
        m_title->setText(job.title());
        m_status->setText(statusLine(job));
        // An empty range makes QProgressBar show a busy animation, as there is no total to measure
        // against yet.
        if (job.stage() == Stage::preparing) {
            m_bar->setRange(0, 0);
        } else {
            m_bar->setRange(0, 1000);
            // A fraction of 0.4567 becomes 457. The clamp comes before the conversion, so the
            // value stays within the bar's range.
            m_bar->setValue(int(std::lround(std::clamp(progressFraction(job), 0.0, 1.0) * 1000)));
        }
        m_detail->setText(wrappedBetweenParts(detailLine(job, runtime::Clock::current().now())));
        m_pages->setCurrentIndex(runningPage);
    } else {
        const bool failed = !job.failures().isEmpty();
        m_outcomeIcon->setPixmap(symbolIcon(failed ? QStringLiteral("exclamationmark.triangle.fill")
                                                   : QStringLiteral("checkmark.circle.fill"))
                                     .pixmap(26, 26));
        m_summary->setText(wrappableText(summary(job)));
        m_failureCount->setText(failureCount(job));
        m_failureCount->setVisible(!m_failureCount->text().isEmpty());
        // update() may run again after the job has ended, so the old rows are removed before new
        // ones are added. takeAt hands over the layout item, and deleting that does not delete its
        // widget; both must go.
        while (QLayoutItem *row = m_failureRows->takeAt(0)) {
            delete row->widget();
            delete row;
        }
        for (const auto &failure : job.failures()) {
            auto *entry = new QWidget;
            auto *lines = new QVBoxLayout(entry);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(1);
            auto *name = new ElidedLabel(Qt::ElideMiddle);
            name->setText(failure.name);
            QFont medium = name->font();
            medium.setWeight(QFont::Medium);
            name->setFont(medium);
            lines->addWidget(name);
            auto *reason = plainLabel(wrappableText(failure.reason));
            reason->setWordWrap(true);
            // Right under its name, however tall the list makes the row.
            reason->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            makeSecondary(reason);
            lines->addWidget(reason);
            m_failureRows->addWidget(entry);
        }
        m_failureList->setVisible(failed);
        // Offered just for copies to the computer, and when at least one file arrived, so there is
        // something to show.
        m_reveal->setVisible(job.kind() == Kind::toComputer && job.destination() && job.doneFiles() >= 1);
        m_pages->setCurrentIndex(donePage);
        m_close->setFocus();
    }
    // The pages differ in height; the sheet takes the height of the one shown.
    m_pages->parentWidget()->updateGeometry();
}

// QDialog::reject() is not called, so the sheet isn't hidden here. Cancelling goes to the manager,
// and the page changes once the job reports it.
void TransferSheet::reject()
{
    // Escape: Cancel while the job runs or asks; nothing once it is done (Close is the way out).
    if (isActive())
        m_transfers.cancel();
}

// The event is ignored in every case, so the window never closes by itself. After the job has
// ended the request becomes a dismiss; before that it does nothing.
void TransferSheet::closeEvent(QCloseEvent *event)
{
    event->ignore();
    if (m_job && m_job->hasEnded() && !m_job->conflict())
        m_transfers.dismiss();
}

// Gets the keys that the focused child did not take. Escape passes on to QDialog, which calls
// reject().
void TransferSheet::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && currentPage() != donePage) {
        event->accept(); // Return never means Replace or Cancel
        return;
    }
    QDialog::keyPressEvent(event);
}

QString TransferSheet::statusLine(const TransferJob &job)
{
    if (job.kind() == Kind::install)
        return job.currentName();
    if (job.stage() == Stage::preparing) {
        if (job.totalFiles() < 1)
            return tr("Getting ready…");
        return tr("Getting ready… found %1 %2")
            .arg(countNumber(job.totalFiles()), noun(job.totalFiles(), tr("file")));
    }
    if (job.currentName().isEmpty())
        return {};
    // The file under way is the one after those done: with 3 of 10 done it is 4. At 10 done the
    // cap keeps it at 10 instead of 11.
    const qint64 k = std::min(std::max<qint64>(job.totalFiles(), 1), job.doneFiles() + 1);
    // One call with three arguments replaces the markers in a single pass, so a file name that
    // contains "%1" is left as it is. Chained calls could substitute into the name.
    return tr("%1 of %2: %3").arg(countNumber(k), countNumber(job.totalFiles()), job.currentName());
}

double TransferSheet::progressFraction(const TransferJob &job)
{
    // Divides by the total, so callers check that totalBytes is above 0 first. The cap covers a
    // job that copies more bytes than it announced.
    const auto byteFraction = [&job] {
        return std::min(double(job.doneBytes()) / double(job.totalBytes()), 1.0);
    };
    switch (job.kind()) {
    case Kind::toComputer:
    case Kind::toPhone:
    case Kind::open:
        return job.totalBytes() > 0 ? byteFraction() : fileFraction(job);
    case Kind::delete_:
        return fileFraction(job);
    case Kind::install:
        // The package's copy fills the first half, the device's percentage the second.
        if (job.installPercent())
            return *job.installPercent() / 200.0 + 0.5;
        // With 30 of 60 MB copied the bar stands at 0.25. Once the device reports 40 percent it
        // stands at 40 / 200 + 0.5 = 0.7.
        return job.totalBytes() > 0 ? byteFraction() * 0.5 : 0.0;
    }
    return 0;
}

QString TransferSheet::detailLine(const TransferJob &job, runtime::Clock::TimePoint now)
{
    if (job.stage() != Stage::working || job.installPercent())
        return {};
    if (job.kind() == Kind::delete_)
        return tr("%1 of %2 deleted").arg(countNumber(job.doneFiles()), countNumber(job.totalFiles()));
    QStringList parts{tr("%1 of %2").arg(byteText(job.doneBytes()), byteText(job.totalBytes()))};
    const double elapsed = std::chrono::duration<double>(now - job.startedAt()).count();
    // Speed is the average since the start, and the first 1.5 seconds are too short for a steady
    // figure. The check for zero bytes also keeps the speed above zero for the division below. 20
    // MB of 100 MB after 10 seconds gives 2 MB/s and about 40 seconds left.
    if (elapsed > 1.5 && job.doneBytes() != 0) {
        const double speed = double(job.doneBytes()) / elapsed;
        parts << tr("%1/s").arg(byteText(quint64(speed)));
        // The min keeps the remainder at zero when more was copied than announced; an unsigned
        // difference would wrap to a huge number.
        const auto left = job.totalBytes() - std::min(job.totalBytes(), job.doneBytes());
        parts << remainingTimeText(double(left) / speed);
    }
    return parts.join(QStringLiteral("  ·  "));
}

// The limits apply before rounding, so 59.7 seconds reads "About 60 seconds left", not 1 min. 90
// seconds rounds to 2 min, and 5400 seconds gives 1.5 hours.
QString TransferSheet::remainingTimeText(double seconds)
{
    if (seconds < 5)
        return tr("Almost done");
    if (seconds < 60)
        return tr("About %1 seconds left").arg(qint64(std::round(seconds)));
    if (seconds < 3600)
        return tr("About %1 min left").arg(qint64(std::round(seconds / 60)));
    return tr("About %1 hours left").arg(QString::asprintf("%.1f", seconds / 3600));
}

QString TransferSheet::summary(const TransferJob &job)
{
    if (job.kind() == Kind::install) {
        if (!job.failures().isEmpty())
            return tr("“%1” wasn't installed.").arg(job.failures().first().name);
        return job.stage() == Stage::cancelled ? tr("Stopped.") : tr("Installed.");
    }
    const bool deleting = job.kind() == Kind::delete_;
    // The noun follows the total, not the number done: "Copied 1 of 5 files."
    const QString text =
        tr("%1 %2 of %3 %4.")
            .arg(deleting ? tr("Deleted") : tr("Copied"), countNumber(job.doneFiles()),
                 countNumber(job.totalFiles()), noun(job.totalFiles(), deleting ? tr("item") : tr("file")));
    return job.stage() == Stage::cancelled ? tr("Stopped. ") + text : text;
}

// An empty result makes update() hide the label. An install gets none because summary() already
// names the package that failed.
QString TransferSheet::failureCount(const TransferJob &job)
{
    const qint64 count = job.failures().size();
    if (count == 0 || job.kind() == Kind::install)
        return {};
    return tr("%1 %2 couldn't be %3:")
        .arg(countNumber(count), noun(count, tr("item")),
             job.kind() == Kind::delete_ ? tr("deleted") : tr("copied"));
}

QString TransferSheet::conflictHeadline(const transfer::ConflictQuestion &question)
{
    if (question.count == 1)
        return tr("“%1” already exists in “%2”").arg(question.example, question.place);
    // The count goes in first and cannot contain a marker, so chaining is harmless here: the place
    // name is inserted last and not scanned again.
    return tr("%1 items already exist in “%2”").arg(question.count).arg(question.place);
}

QString TransferSheet::conflictDetail(const transfer::ConflictQuestion &question)
{
    // A single item is already named in the headline; for several, one example is given here.
    if (question.count == 1)
        return tr("What would you like to do?");
    return tr("Including “%1”. What would you like to do with them?").arg(question.example);
}

} // namespace ui
