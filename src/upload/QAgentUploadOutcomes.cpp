// What an upload job makes of its requests' answers: the progress, each
// part's outcome, and the reports that go to the Agent in the list's order.
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "upload/QAgentUpload.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/QAgentUploadEntry.h"
#include "upload/UploadLedger.h"
#include "upload/UploadPlanner.h"
#include "upload/UploadProgress.h"
#include "upload/UploadReports.h"
#include "upload/storage/S3Client.h"
#include "wire/UploadKeys.h"

#include <QUrl>

namespace qv {

void QAgentUpload::requestProgressed(quint64 id, qint64 bytesSent)
{
    if (!reporting() || !m_inFlight.contains(id)) {
        return;
    }
    m_sentInFlight.insert(id, std::max<qint64>(bytesSent, 0));
    uploadProgressed(bytesInFlight());
}

qint64 QAgentUpload::bytesInFlight() const
{
    qint64 sum = 0;
    for (const qint64 sent : m_sentInFlight) {
        sum += sent;
    }
    return sum;
}

void QAgentUpload::uploadProgressed(qint64 bytesSent)
{
    if (!reporting()) {
        return;
    }
    bytesSent = std::max<qint64>(bytesSent, 0);
    currentSize = uploadedSize + quint64(bytesSent);
    updateProgressValues();
    const QVariantMap progress = upload::progressRecord(jobProgress(),
        agent->storageStringFromUsedBytes(upload::addedUsage(agent->storageUsage(), bytesSent)));
    agent->uploadProgressed(progress);
    if (upload::progressWriteDue(lastProgressWrite, m_clock->monotonicMs(), percentDone)) {
        writeProgressDictionary(progress);
    }
}

upload::JobProgress QAgentUpload::jobProgress() const
{
    return {meetingID, percentDone, timeLeft};
}

void QAgentUpload::updateProgressValues()
{
    percentDone = upload::fractionDone(currentSize, totalSize);
    timeLeft = upload::secondsLeft(percentDone, m_clock->monotonicMs() - startedAtMs);
}

void QAgentUpload::addStorageUsage(qint64 bytes)
{
    if (agent) {
        agent->setStorageUsage(upload::addedUsage(agent->storageUsage(), bytes));
    }
}

void QAgentUpload::partSucceeded(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const HttpResponse& response)
{
    const QUrl& url = response.url;
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload success isThumb %d ----- URL %@"),
        {toPath, isThumb ? 1 : 0, url.toString()}));
    // Stored objects are listed even after a cancellation, so that the clean-up deletes them too.
    uploadedPaths.append(toPath);
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    if (!m_ledger) {
        removeDiskContentForPath(fromPath);
    }
    // The bytes the object holds: the file as the storage client opened it.
    const quint64 size = quint64(std::max<qint64>(response.storedSize, 0));
    uploadedSize += size;
    addStorageUsage(upload::clampedToInt64(size));
    currentSize = uploadedSize + quint64(bytesInFlight());
    updateProgressValues();
    const QString address = url.toString(QUrl::FullyEncoded);
    if (isThumb) {
        entry->thumbStored = true;
        entry->thumbKey = toPath;
        entry->thumbSize = size;
        entry->uploadInfo.insert(QAgentUploadInfoThumbSizeKey, size);
        entry->uploadInfo.insert(QAgentUploadInfoToThumbPathKey, address);
    } else {
        entry->mainStored = true;
        entry->uploadInfo.insert(QAgentUploadInfoFileSizeKey, size);
        entry->uploadInfo.insert(QAgentUploadInfoToPathKey, address);
    }
    const quint64 count = entry->uploadInfo.value(QAgentUploadInfoUploadedCountKey).toULongLong();
    entry->uploadInfo.insert(QAgentUploadInfoUploadedCountKey, count + 1);
    partEnded(entry);
}

void QAgentUpload::partFailed(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const Error& error)
{
    Q_UNUSED(isThumb)
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    // The request's bytes do not count as done, also not in the progress file.
    currentSize = uploadedSize + quint64(bytesInFlight());
    updateProgressValues();
    m_pass.noteFailure(error);
    entry->failureReports.append(upload::failureReport(jobProgress(), fromPath, error));
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload error: %@"),
        {toPath, formatText(QStringLiteral("%@ (%ld)"), {error.description, qint64(error.code)})}));
    partEnded(entry);
}

void QAgentUpload::partEnded(const std::shared_ptr<Entry>& entry)
{
    entry->ended += 1;
    if (entry->ended < entry->parts) {
        return;
    }
    --m_entriesInFlight;
    entryEnded(*entry);
    uploadNext();
}

void QAgentUpload::entryEnded(Entry& entry)
{
    upload::removeTemporaries(entry.uploadInfo); // whatever the outcome, cancelled or not
    entry.finished = true;
    if (!reporting()) {
        return;
    }
    if (entry.mainStored) {
        m_pass.noteStored();
        entry.successReport = upload::successReport(jobProgress(), agent->storageString(), entry.uploadInfo);
        if (m_ledger) {
            // Out of the ledger and kept for the main app in one step, at
            // once, even while the report waits for its turn: a kill now
            // neither sends it again nor loses its report.
            entry.reportId = m_ledger->itemStored(m_ledgerJob, entry.itemId, meetingID, *entry.successReport);
        }
    } else {
        // Its file failed: the item is not stored, once whatever else of it failed.
        failedContent.append(entry.uploadInfo.value(QAgentUploadInfoUploadKey));
        if (entry.thumbStored) {
            // Its thumbnail would be an object no report names.
            uploadedPaths.removeOne(entry.thumbKey);
            addStorageUsage(-upload::clampedToInt64(entry.thumbSize));
            deleteStored(entry.thumbKey);
        }
    }
    reportInOrder();
}

void QAgentUpload::reportInOrder()
{
    while (!m_unreported.empty() && m_unreported.front()->finished) {
        const std::shared_ptr<Entry> entry = m_unreported.front();
        m_unreported.pop_front();
        // A report may cancel the job: nothing goes after that.
        for (const QVariantMap& failure : std::as_const(entry->failureReports)) {
            if (reporting()) {
                agent->uploadFailed(upload::withProgress(failure, jobProgress()));
            }
        }
        if (!entry->successReport || !reporting()) {
            continue;
        }
        QVariantMap report = upload::withProgress(*entry->successReport, jobProgress());
        report.insert(QAgentUploadProgressSpaceLeftKey, agent->storageString());
        if (m_ledger) {
            agent->uploadStored(*this, report, entry->reportId);
        } else {
            agent->uploadSucceeded(report);
        }
    }
}

void QAgentUpload::deleteStored(const QString& key)
{
    systemLog(formatText(QStringLiteral("AGENT: deleting from S3: %@"), {key}));
    s3Manager().deleteObject(
        key, [](const HttpResponse&) {},
        [key](
            const Error&) { systemLog(formatText(QStringLiteral("AGENT:  deletion failure: %@"), {key})); });
}

void QAgentUpload::reportUnplannable(
    const std::shared_ptr<Entry>& entry, const QVariantMap& item, const Error& problem)
{
    systemLog(operationText("QAgentUpload", "uploadNext",
        QStringLiteral("AGENT: %s item not uploaded: %@ %@"), {problem.description, QVariant(item)}));
    failedContent.append(item);
    m_pass.noteFailure(problem);
    entry->failureReports.append(upload::itemFailureReport(jobProgress(), item, problem));
    entry->finished = true;
    reportInOrder();
}

} // namespace qv
