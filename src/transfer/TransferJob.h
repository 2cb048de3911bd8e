#pragma once

#include "ConflictQuestion.h"
#include "TransferFailure.h"
#include "device/CancelToken.h"
#include "runtime/Clock.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace transfer {

// One queued operation of the transfer manager, shared (std::shared_ptr) by the manager, the
// running job and the transfer sheet. Lives on the main thread: every observed member has a
// change signal that is emitted on every assignment, equal value or not. Views only read: the
// manager and the engine make and write jobs as detail::WorkingJob, so a view cannot, say,
// drop the question a job waits on. `kind`, `title` and `token` never change. The token is the
// one member other threads touch, under its own lock.
class TransferJob : public QObject
{
    Q_OBJECT

public:
    enum class Kind
    {
        toComputer,
        toPhone,
        open,
        delete_,
        install
    };
    // Moves forward only: preparing -> working -> finished or cancelled (working may be skipped).
    enum class Stage
    {
        preparing,
        working,
        finished,
        cancelled
    };

    Kind kind() const { return m_kind; }
    QString title() const { return m_title; }
    // Set once (by a cancel, a stale generation, a lost phone or a cancelled question), never
    // cleared; shared with the progress functions on worker threads.
    const std::shared_ptr<device::CancelToken> &token() const { return m_token; }
    bool isCancelled() const { return m_token->isCancelled(); }

    Stage stage() const { return m_stage; }
    // The item being worked on; emptied when the job ends.
    QString currentName() const { return m_currentName; }
    // Files the job will handle (for a delete job: selected items).
    qint64 totalFiles() const { return m_totalFiles; }
    qint64 doneFiles() const { return m_doneFiles; }
    quint64 totalBytes() const { return m_totalBytes; }
    quint64 doneBytes() const { return m_doneBytes; }
    // Start of the measured transfer, for speed and time left.
    runtime::Clock::TimePoint startedAt() const { return m_startedAt; }
    // In the order the failures happened.
    const QList<TransferFailure> &failures() const { return m_failures; }
    // Items found gone from the phone when their copy failed.
    qint64 vanished() const { return m_vanished; }
    // The folder of a copy to this computer.
    const std::optional<QString> &destination() const { return m_destination; }
    const std::optional<int> &installPercent() const { return m_installPercent; }
    // The question waiting for the user, if any.
    const std::optional<ConflictQuestion> &conflict() const { return m_conflict; }
    bool isVisible() const { return m_isVisible; }

    bool hasEnded() const { return m_stage == Stage::finished || m_stage == Stage::cancelled; }

signals:
    void stageChanged();
    void currentNameChanged();
    void totalFilesChanged();
    void doneFilesChanged();
    void totalBytesChanged();
    void doneBytesChanged();
    void startedAtChanged();
    void failuresChanged();
    void vanishedChanged();
    void destinationChanged();
    void installPercentChanged();
    void conflictChanged();
    void isVisibleChanged();

protected:
    // A fresh job: preparing, nothing counted, started now (on the current clock), not visible,
    // with a token that is not cancelled.
    TransferJob(Kind kind, QString title);

    // The engine's writes, through detail::WorkingJob; every one is announced.
    void setStage(Stage stage);
    void setCurrentName(const QString &name);
    void setTotalFiles(qint64 count);
    void setDoneFiles(qint64 count);
    void setTotalBytes(quint64 bytes);
    void setDoneBytes(quint64 bytes);
    void setStartedAt(runtime::Clock::TimePoint time);
    void addFailure(const QString &name, const QString &reason);
    void setVanished(qint64 count);
    void setDestination(const std::optional<QString> &folder);
    void setInstallPercent(std::optional<int> percent);
    void setConflict(std::optional<ConflictQuestion> question);
    void setVisible(bool visible);

private:
    const Kind m_kind;
    const QString m_title;
    const std::shared_ptr<device::CancelToken> m_token = std::make_shared<device::CancelToken>();
    Stage m_stage = Stage::preparing;
    QString m_currentName;
    qint64 m_totalFiles = 0;
    qint64 m_doneFiles = 0;
    quint64 m_totalBytes = 0;
    quint64 m_doneBytes = 0;
    runtime::Clock::TimePoint m_startedAt;
    QList<TransferFailure> m_failures;
    qint64 m_vanished = 0;
    std::optional<QString> m_destination;
    std::optional<int> m_installPercent;
    std::optional<ConflictQuestion> m_conflict;
    bool m_isVisible = false;
};

} // namespace transfer
