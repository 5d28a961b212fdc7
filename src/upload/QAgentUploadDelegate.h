#pragma once

#include <QString>
#include <QVariantMap>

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
    virtual void uploadComplete(const QVariantMap& note) = 0;
    // Hands over again, as a new job, the files still listed under the job key.
    // waitingJob is the job whose retry this is: it has nothing more to do and
    // leaves the Agent's list once the new job (if any) is in it.
    virtual void uploadTryAgain(const QString& jobKey, const QAgentUpload* waitingJob) = 0;

    // The user's stored bytes; status::kStorageNotAvailable (the largest
    // value) while the main app has not said.
    virtual qint64 storageUsage() const = 0;
    virtual void setStorageUsage(qint64 bytes) = 0;
    virtual QString storageString() const = 0;
    virtual QString storageStringFromUsedBytes(qint64 bytes) const = 0;
};

} // namespace qv
