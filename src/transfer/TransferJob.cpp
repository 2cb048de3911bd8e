/*
 * Holds the state of one job and announces its changes. Each setter stores the value first and
 * emits afterwards, so a directly connected slot that reads the job back sees the new value. The
 * setters check nothing: the order of stages and the sense of the counts are up to the caller.
 */
#include "TransferJob.h"

namespace transfer {

TransferJob::TransferJob(Kind kind, QString title)
    : m_kind(kind), m_title(std::move(title)), m_startedAt(runtime::Clock::current().now())
{}

void TransferJob::setStage(Stage stage)
{
    m_stage = stage;
    emit stageChanged();
}

void TransferJob::setCurrentName(const QString &name)
{
    m_currentName = name;
    emit currentNameChanged();
}

void TransferJob::setTotalFiles(qint64 count)
{
    m_totalFiles = count;
    emit totalFilesChanged();
}

void TransferJob::setDoneFiles(qint64 count)
{
    m_doneFiles = count;
    emit doneFilesChanged();
}

void TransferJob::setTotalBytes(quint64 bytes)
{
    m_totalBytes = bytes;
    emit totalBytesChanged();
}

// Takes the new total, not an increment.
void TransferJob::setDoneBytes(quint64 bytes)
{
    m_doneBytes = bytes;
    emit doneBytesChanged();
}

void TransferJob::setStartedAt(runtime::Clock::TimePoint time)
{
    m_startedAt = time;
    emit startedAtChanged();
}

void TransferJob::addFailure(const QString &name, const QString &reason)
{
    // The new id keeps two failures with the same name and reason distinct, since equality
    // compares ids only.
    m_failures.append(TransferFailure{QUuid::createUuid(), name, reason});
    emit failuresChanged();
}

void TransferJob::setVanished(qint64 count)
{
    m_vanished = count;
    emit vanishedChanged();
}

void TransferJob::setDestination(const std::optional<QString> &folder)
{
    m_destination = folder;
    emit destinationChanged();
}

void TransferJob::setInstallPercent(std::optional<int> percent)
{
    m_installPercent = percent;
    emit installPercentChanged();
}

void TransferJob::setConflict(std::optional<ConflictQuestion> question)
{
    // Setting none only drops the question; it does not answer it, so whoever clears it must also
    // call answer if a job is waiting.
    m_conflict = std::move(question);
    emit conflictChanged();
}

void TransferJob::setVisible(bool visible)
{
    m_isVisible = visible;
    emit isVisibleChanged();
}

} // namespace transfer
