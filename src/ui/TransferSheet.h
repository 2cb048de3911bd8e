#pragma once

#include "transfer/TransferJob.h"

#include <QDialog>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace transfer {
class TransferManager;
}

namespace ui {

class ElidedLabel;

// The current job of the transfer engine: its progress, the question about names that already
// exist, and the outcome of a job that ended with failures. The user can't send it away: while
// the job runs or asks, Escape means Cancel and closing is refused; once it is done, closing
// means Close. Return never answers the question; only Close is a default button.
class TransferSheet : public QDialog
{
    Q_OBJECT

public:
    TransferSheet(transfer::TransferManager &transfers, QWidget *parent);

    // Shows `job` (none empties the sheet).
    void setJob(std::shared_ptr<transfer::TransferJob> job);
    const std::shared_ptr<transfer::TransferJob> &job() const { return m_job; }

    // The texts and the bar's value, as pure functions of a job.
    static QString statusLine(const transfer::TransferJob &job);
    // Clamped to 0…1: a file fraction is not capped, and a bar ignores values out of range.
    static double progressFraction(const transfer::TransferJob &job);
    static QString detailLine(const transfer::TransferJob &job, runtime::Clock::TimePoint now);
    static QString summary(const transfer::TransferJob &job);
    static QString remainingTimeText(double seconds);
    static QString conflictHeadline(const transfer::ConflictQuestion &question);
    static QString conflictDetail(const transfer::ConflictQuestion &question);
    static QString failureCount(const transfer::TransferJob &job);

    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *closeButton() const { return m_close; }
    QPushButton *revealButton() const { return m_reveal; }
    QPushButton *optionButton(transfer::ConflictPolicy policy) const;
    int currentPage() const;

signals:
    // "Show in File Manager" found nothing to show the folder with; the sentence says so.
    void cannotReveal(const QString &message);

protected:
    void reject() override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *buildRunning();
    QWidget *buildConflict();
    QWidget *buildDone();
    void update();
    bool isActive() const;

    transfer::TransferManager &m_transfers;
    std::shared_ptr<transfer::TransferJob> m_job;
    QList<QMetaObject::Connection> m_connections;
    QStackedLayout *m_pages;
    QTimer *m_ticker;
    // Running.
    QLabel *m_kindIcon;
    ElidedLabel *m_title;
    ElidedLabel *m_status;
    QProgressBar *m_bar;
    QLabel *m_detail;
    QPushButton *m_cancel;
    // Conflict.
    QLabel *m_question;
    QLabel *m_questionDetail;
    QList<QPushButton *> m_options;
    QPushButton *m_conflictCancel;
    // Done.
    QLabel *m_outcomeIcon;
    QLabel *m_summary;
    QLabel *m_failureCount;
    QWidget *m_failureList;
    QVBoxLayout *m_failureRows;
    QPushButton *m_reveal;
    QPushButton *m_close;
};

} // namespace ui
