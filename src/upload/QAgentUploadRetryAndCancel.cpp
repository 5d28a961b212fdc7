// How an upload job's pass ends when it does not complete: the retry of a
// pass with failures, and the cancellation with its clean-up.
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUpload.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/UploadLedger.h"
#include "upload/storage/S3Client.h"

#include <QTimer>

namespace qv {

void QAgentUpload::retryUpload()
{
    if (m_state != State::Running) {
        return;
    }
    const bool nothingListed = m_ledger
        ? !m_ledger->pendingJob(m_ledgerJob).has_value()
        : pendingBookmarkUploads(m_container).value(userIDAndMeetingID()).toList().isEmpty();
    if (nothingListed) {
        // A retry would find nothing to hand over again: the job ends now.
        m_state = State::Completed;
        if (m_runtime.backoff) {
            m_runtime.backoff->forget(userIDAndMeetingID());
        }
        agent->uploadTryAgain(*this);
        return;
    }
    m_state = State::WaitingForRetry;
    const QString jobKey = userIDAndMeetingID();
    m_retryDelay = m_runtime.backoff ? m_runtime.backoff->delayAfter(jobKey, m_pass, m_runtime.retryDelay)
                                     : m_runtime.retryDelay;
    systemLog(
        formatText(QStringLiteral("AGENT: %@ retries in %ld ms"), {jobKey, qint64(m_retryDelay->count())}));
    m_retryDue = m_clock->now().addMSecs(qint64(m_retryDelay->count()));
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    m_retryTimer->setInterval(*m_retryDelay);
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, m_retryTimer.get(), [this] {
        if (m_state == State::WaitingForRetry && agent) {
            m_state = State::Completed;
            agent->uploadTryAgain(*this);
        }
    });
    m_retryTimer->start();
    agent->uploadWaitingForRetry(*this);
}

void QAgentUpload::retryNow()
{
    if (m_state == State::WaitingForRetry && m_retryTimer) {
        m_retryTimer->start(0);
    }
}

bool QAgentUpload::isWaitingForRetry() const
{
    return m_state == State::WaitingForRetry;
}

std::optional<QDateTime> QAgentUpload::retryDue() const
{
    if (m_state != State::WaitingForRetry) {
        return std::nullopt;
    }
    return m_retryDue;
}

std::optional<Qt::TimerType> QAgentUpload::retryTimerType() const
{
    if (!m_retryTimer) {
        return std::nullopt;
    }
    return m_retryTimer->timerType();
}

void QAgentUpload::markCancelled()
{
    // A completed job keeps what it stored: the main app was told of it.
    if (m_state == State::Completed || m_state == State::Cancelled) {
        return;
    }
    m_state = State::Cancelled;
    if (m_retryTimer) {
        m_retryTimer->stop();
    }
    if (m_inFlight.isEmpty()) {
        cancel();
        return;
    }
    // What is in flight ends, but nothing more goes out: a multipart upload
    // sends no further part, and is aborted when its parts in flight are done.
    for (const quint64 id : m_inFlight.keys()) {
        s3Manager().stop(id);
    }
}

void QAgentUpload::cancel()
{
    if (m_state != State::Cancelled || m_cleanedUp) {
        return;
    }
    m_cleanedUp = true;
    // With a ledger, what the job stored was recorded for deletion at the
    // cancel, and its owner deletes it now that nothing is in flight.
    if (!m_ledger) {
        for (const QString& stored : std::as_const(uploadedPaths)) {
            deleteStored(stored);
        }
        removeBookmarkContent();
        // Uploads begun by an earlier run for files this job had not reached yet.
        multipartRecords().abortAllBut(m_resumablePaths, s3Manager());
    }
    if (m_runtime.backoff) {
        m_runtime.backoff->forget(userIDAndMeetingID());
    }
    if (agent) {
        agent->uploadEnded(*this);
    }
}

} // namespace qv
