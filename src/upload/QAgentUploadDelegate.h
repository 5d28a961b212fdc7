#pragma once

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

namespace qv {

class QAgentUpload;

// What an upload job needs from the Agent that owns it (QAgent implements it):
// where its reports go and the user's storage usage. The job holds it without
// owning it; the Agent outlives every job.
class QAgentUploadDelegate
{
public:
    virtual ~QAgentUploadDelegate() = default;

    virtual void uploadProgressed(const QVariantMap& progress) = 0;
    virtual void uploadSucceeded(const QVariantMap& report) = 0;
    virtual void uploadFailed(const QVariantMap& report) = 0;
    // A job with a ledger stored an item: the report the ledger keeps, under
    // its id, until it has reached the main app. It comes in the job's list
    // order, once every item before it has ended; the ledger holds it back
    // until then (UploadLedger::reportReleased lets it go).
    virtual void uploadStored(const QAgentUpload& job, const QVariantMap& report, qint64 keptReportId)
    {
        Q_UNUSED(job)
        Q_UNUSED(keptReportId)
        uploadSucceeded(report);
    }
    // The job sent every item without a failure; the note names its meeting.
    // The job does nothing more.
    virtual void uploadComplete(const QAgentUpload& job, const QVariantMap& note) = 0;
    // The job's pass ended with failures and its retry is due: the files
    // still listed under its job key are to be handed over again, as a new
    // job. Called at once when nothing is listed any more. The job does
    // nothing more.
    virtual void uploadTryAgain(const QAgentUpload& job) = 0;
    // The job's pass ended with failures and it now waits for its retry
    // (uploadTryAgain when it is due); it sends nothing meanwhile.
    virtual void uploadWaitingForRetry(const QAgentUpload& job) { (void)job; }
    // A cancelled job has ended its last request and cleaned up; it does nothing more.
    virtual void uploadEnded(const QAgentUpload& job) = 0;

    // The user's stored bytes; status::kStorageNotAvailable (the largest
    // value) while the main app has not said.
    virtual qint64 storageUsage() const = 0;
    virtual void setStorageUsage(qint64 bytes) = 0;
    virtual QString storageString() const = 0;
    virtual QString storageStringFromUsedBytes(qint64 bytes) const = 0;
};

} // namespace qv
