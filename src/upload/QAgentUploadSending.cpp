// The sending side of an upload job: each planned entry's requests, and the
// questions about its key asked before a retried item is sent again.
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "net/ReadableFile.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUpload.h"
#include "upload/QAgentUploadEntry.h"
#include "upload/storage/S3Client.h"
#include "wire/UploadKeys.h"

namespace qv {
namespace {

// The error the storage client gives for a body file it cannot open, found
// before the request is made.
Result<void> readable(const QString& path)
{
    if (Result<ReadableFile> file = openForReading(path); !file) {
        return file.error();
    }
    return {};
}

} // namespace

void QAgentUpload::abortUnrecordedUploads(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath)
{
    auto id = std::make_shared<quint64>(0);
    *id = s3Manager().listMultipartUploads(toPath,
        [this, id, entry, planned, toPath, toThumbPath](
            const Result<storage::MultipartUploadListing>& listing) {
            m_inFlight.remove(*id);
            if (listing) {
                for (const storage::OpenMultipartUpload& open : listing->uploads) {
                    if (open.key == toPath) {
                        systemLog(formatText(
                            QStringLiteral(
                                "AGENT: aborting the multipart upload %@ of %@, which no record holds"),
                            {open.uploadId, open.key}));
                        s3Manager().abortMultipartUpload(open.key, open.uploadId, [](bool) {});
                    }
                }
            }
            if (endIfCancelled(entry)) {
                return;
            }
            // A failed look leaves what it could not see for the next start.
            sendUnlessStored(entry, planned, toPath, toThumbPath);
        });
    m_inFlight.insert(*id, toPath);
}

bool QAgentUpload::endIfCancelled(const std::shared_ptr<Entry>& entry)
{
    if (m_state != State::Cancelled) {
        return false;
    }
    // Asked about before it went: nothing of it was sent.
    entry->parts = 1;
    partEnded(entry);
    return true;
}

void QAgentUpload::sendUnlessStored(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath)
{
    const QString fromPath = planned.value(plan::fromPath).toString();
    auto id = std::make_shared<quint64>(0);
    *id = s3Manager().findStored(fromPath, toPath,
        [this, id, entry, planned, fromPath, toPath, toThumbPath](const std::optional<HttpResponse>& stored) {
            m_inFlight.remove(*id);
            if (endIfCancelled(entry)) {
                return;
            }
            if (!stored) {
                sendEntry(entry, planned, toPath, toThumbPath, std::nullopt);
                return;
            }
            // An earlier attempt stored it, and a kill took the answer: it is not sent again.
            systemLog(formatText(
                QStringLiteral("AGENT: %@ already holds %@; it is not sent again"), {toPath, fromPath}));
            const bool hasThumb = planned.contains(plan::thumbPath);
            entry->parts = hasThumb ? 2 : 1;
            if (hasThumb) {
                sendThumbnail(entry, planned, toThumbPath);
            }
            partSucceeded(entry, fromPath, toPath, false, *stored);
        });
    m_inFlight.insert(*id, toPath);
}

void QAgentUpload::sendEntry(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath, const std::optional<upload::MultipartRecord>& resumed)
{
    const QString fromPath = planned.value(plan::fromPath).toString();
    const bool hasThumb = planned.contains(plan::thumbPath);
    const Result<void> mainReadable = readable(fromPath);
    // The thumbnail of a main file that cannot be read would belong to nothing: it is not sent.
    entry->parts = hasThumb && mainReadable ? 2 : 1;
    if (!mainReadable) {
        partFailed(entry, fromPath, toPath, false, mainReadable.error());
        return;
    }
    sendPart(entry, fromPath, toPath, false, resumed);
    if (hasThumb) {
        sendThumbnail(entry, planned, toThumbPath);
    }
}

void QAgentUpload::sendThumbnail(
    const std::shared_ptr<Entry>& entry, const QVariantMap& planned, const QString& toThumbPath)
{
    const QString thumbPath = planned.value(plan::thumbPath).toString();
    if (const Result<void> thumbReadable = readable(thumbPath); !thumbReadable) {
        partFailed(entry, thumbPath, toThumbPath, true, thumbReadable.error());
    } else {
        sendPart(entry, thumbPath, toThumbPath, true);
    }
}

void QAgentUpload::sendPart(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const std::optional<upload::MultipartRecord>& resumed)
{
    systemLog(operationText("QAgentUpload", "uploadPath:to:uploadInfo:isThumb:completeCount:",
        QStringLiteral("AGENT: %s fromPath %@ toPath %@ uploadInfo %@ isThumb %d"),
        {fromPath, toPath, QVariant(entry->uploadInfo), isThumb ? 1 : 0}));
    // The handlers name the job; it cancels its requests in flight when it goes.
    auto id = std::make_shared<quint64>(0);
    auto finished = [this, id] {
        m_inFlight.remove(*id);
        m_sentInFlight.remove(*id);
    };
    storage::S3Client::Resumable resumable;
    if (!isThumb) {
        resumable = multipartRecords().resumable(fromPath, toPath, resumed);
        m_resumablePaths.append(fromPath);
    }
    *id = s3Manager().putObjectFromFile(
        fromPath, toPath,
        [this, entry, fromPath, toPath, isThumb, finished](const HttpResponse& response) {
            finished();
            partSucceeded(entry, fromPath, toPath, isThumb, response);
        },
        [this, entry, fromPath, toPath, isThumb, finished](const Error& error) {
            finished();
            partFailed(entry, fromPath, toPath, isThumb, error);
        },
        [this, id](qint64, qint64 bytesSent, qint64) { requestProgressed(*id, bytesSent); },
        std::move(resumable));
    m_inFlight.insert(*id, toPath);
}

} // namespace qv
