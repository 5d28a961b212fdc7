#include "upload/QAgentUpload.h"

#include "foundation/SystemLog.h"
#include "upload/Identifiers.h"
#include "upload/JobFiles.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/QAgentUploadEntry.h"
#include "upload/Thumbnails.h"
#include "upload/UploadLedger.h"
#include "upload/UploadPlanner.h"
#include "upload/UploadReports.h"
#include "upload/storage/S3Client.h"
#include "wire/UploadKeys.h"

#include <QTimer>

namespace qv {

QAgentUpload::QAgentUpload(QAgentUploadDelegate* owner, const QVariantList& items,
    upload::SharedContainer container, const Clock& clock, upload::UploadRuntime runtime)
    : agent(owner)
    , content(items)
    , m_container(std::move(container))
    , m_clock(&clock)
    , m_runtime(runtime)
{
    systemLog(operationText("QAgentUpload", "initWithAgent:content:", QStringLiteral("AGENT: %s content %@"),
        {QVariant(content)}));
    contentThumbnails = thumbnailsFromContent();
}

QAgentUpload::~QAgentUpload()
{
    // The last owner may let go inside the retry timer's own signal.
    if (m_retryTimer) {
        m_retryTimer->stop();
        m_retryTimer.release()->deleteLater();
    }
    // After cancel() the transport calls none of their handlers, which name this job.
    // A job that goes while it runs (the Agent ends) leaves its multipart
    // uploads open, for the next start to continue.
    for (const quint64 id : m_inFlight.keys()) {
        if (m_state == State::Cancelled) {
            s3Manager().cancel(id);
        } else {
            s3Manager().abandon(id);
        }
    }
}

// --- The ledger ---

void QAgentUpload::setLedger(upload::UploadLedger* ledger, qint64 jobId, QList<qint64> itemIds)
{
    m_ledger = ledger;
    m_ledgerJob = jobId;
    m_itemIds = std::move(itemIds);
}

QStringList QAgentUpload::keysStoredOrInFlight() const
{
    QStringList keys = uploadedPaths;
    for (const QString& key : m_inFlight) {
        if (!keys.contains(key)) {
            keys << key;
        }
    }
    return keys;
}

// --- Running ---

storage::S3Client& QAgentUpload::s3Manager() const
{
    Q_ASSERT(m_runtime.storage);
    return *m_runtime.storage;
}

void QAgentUpload::start()
{
    m_state = State::Running;
    totalSize += upload::contentSize(content, contentThumbnails);
    startedAtMs = m_clock->monotonicMs();
    uploadNext();
}

void QAgentUpload::uploadNext()
{
    if (m_stepping) {
        // An entry ended inside the running step (a file that cannot be read,
        // an item without a plan): the step goes on in its loop.
        m_stepAgain = true;
        return;
    }
    // Reports may take the job out of the Agent's list; its owner destroys it
    // only on a later turn of the event loop.
    m_stepping = true;
    do {
        m_stepAgain = false;
        takeStep();
    } while (m_stepAgain);
    m_stepping = false;
}

void QAgentUpload::takeStep()
{
    if (m_state == State::Cancelled) {
        // The clean-up waits for the last request in flight (of any item).
        if (m_inFlight.isEmpty()) {
            cancel();
        }
        return;
    }
    if (!agent || m_state != State::Running) {
        return;
    }
    if (content.isEmpty()) {
        if (m_entriesInFlight > 0) {
            return; // the pass ends with the last item in flight
        }
        // Any failure of the pass, a thumbnail's too, ends it with a retry
        // (which finds nothing to send again when every file was stored).
        if (m_pass.failedAny()) {
            retryUpload();
            return;
        }
        m_state = State::Completed;
        if (m_runtime.backoff) {
            m_runtime.backoff->forget(userIDAndMeetingID());
        }
        agent->uploadComplete(*this, upload::completionNote(meetingID));
        return;
    }
    if (m_entriesInFlight >= std::max(1, m_runtime.itemsInFlight)) {
        return; // the next item goes when one in flight has ended
    }
    // One item per turn of the step's loop; the loop takes the next while there is room.
    m_stepAgain = true;

    const QVariantMap item = content.takeFirst().toMap();
    const qint64 itemId = m_itemIds.isEmpty() ? 0 : m_itemIds.takeFirst();
    auto entry = std::make_shared<Entry>();
    entry->itemId = itemId;
    m_unreported.push_back(entry);
    const Result<QVariantMap> planned = parseContent(item);
    if (!planned) {
        reportUnplannable(entry, item, planned.error());
        uploadNext();
        return;
    }
    ++m_entriesInFlight;
    entry->uploadInfo = planned->value(plan::uploadInfo).toMap();
    const QString fromPath = planned->value(plan::fromPath).toString();
    const bool hasThumb = planned->contains(plan::thumbPath);
    QString toPath = planned->value(plan::toPath).toString();
    QString toThumbPath = planned->value(plan::toThumbPath).toString();
    std::optional<upload::MultipartRecord> resumed;
    if (m_ledger && itemId != 0) {
        // The keys are the item's for good: every attempt, before and after a
        // restart, stores to the same objects.
        const upload::SendingKeys keys
            = m_ledger->beginSending(itemId, toPath, hasThumb ? toThumbPath : QString());
        toPath = keys.key;
        toThumbPath = keys.thumbKey;
        resumed = multipartRecords().resumableForKey(toPath, fromPath, s3Manager());
        if (keys.sentBefore && !resumed) {
            // An earlier attempt may have begun an upload whose id it never
            // learnt (its answer lost to a kill): the service is asked first.
            abortUnrecordedUploads(entry, *planned, toPath, toThumbPath);
            return;
        }
    } else {
        // A multipart upload of the file begun by an earlier run goes on under its key.
        resumed = multipartRecords().resumableFor(fromPath, s3Manager(), m_resumedUploads);
        if (resumed) {
            m_resumedUploads.insert(resumed->state.uploadId);
            toPath = resumed->key;
        }
    }
    sendEntry(entry, *planned, toPath, toThumbPath, resumed);
}

// --- Planning ---

std::optional<QString> QAgentUpload::pathFromNormalBookmarkData(const QVariant& bookmarkData)
{
    return upload::pathFromNormalBookmarkData(bookmarkData);
}

Result<QVariantMap> QAgentUpload::parseContent(const QVariantMap& item)
{
    return upload::planItem(item, {userID, meetingID, contentThumbnails, meetingLogoFolder});
}

// --- Files in the shared container ---

QString QAgentUpload::userIDAndMeetingID() const
{
    return upload::jobKey(userID, meetingID);
}

upload::JobFiles QAgentUpload::files() const
{
    return upload::JobFiles(m_container, userIDAndMeetingID());
}

upload::MultipartRecords QAgentUpload::multipartRecords() const
{
    return upload::MultipartRecords(m_container, userIDAndMeetingID());
}

void QAgentUpload::saveBookmarkContentToDisk()
{
    files().saveBookmarks(upload::filePaths(content));
}

void QAgentUpload::removeDiskContentForPath(const QString& path)
{
    files().removeBookmarkForPath(path);
}

void QAgentUpload::removeBookmarkContent()
{
    files().removeBookmarks();
}

void QAgentUpload::writeProgressDictionary(const QVariantMap& progress)
{
    if (!progress.contains(QAgentUploadUUIDKey)) {
        return;
    }
    files().writeProgress(progress);
    lastProgressWrite = m_clock->monotonicMs();
}

QVariantMap QAgentUpload::pendingBookmarkUploads(const upload::SharedContainer& container)
{
    return upload::JobFiles::pendingBookmarkUploads(container);
}

// --- Thumbnails ---

QHash<QString, QByteArray> QAgentUpload::thumbnailsFromContent() const
{
    return upload::thumbnailPNGs(upload::filePaths(content));
}

std::optional<Image> QAgentUpload::thumbnailAtPath(const QString& path)
{
    return upload::thumbnailAtPath(path);
}

std::optional<Image> QAgentUpload::iconAtPath(const QString& path, QSizeF size)
{
    return upload::iconAtPath(path, size);
}

} // namespace qv
