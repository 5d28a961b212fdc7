#pragma once

#include "upload/SharedContainer.h"
#include "upload/storage/S3Client.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

// The multipart uploads a job has open on the service, kept beside its
// bookmark file ("UploadParts"/job key in the shared container), so that an
// Agent that ended mid-upload continues each upload where it was instead of
// sending the file again, and aborts those no job needs any more.
//
// The file is an XML property list: a dictionary of the job's key ("jobKey",
// the user ID and meeting ID its name is made of) and an "uploads" array of
// one dictionary per upload: "path" (the local file), "key" (the object),
// "uploadId", "fileSize" and "modified" (the file's size and modification
// time in ms since the epoch when the upload began), "device", "inode",
// "modifiedNs" and "changedNs" (the rest of the file's identity then, the
// times in ns since the epoch), "partSize", and "parts" (dictionaries of
// "number", "etag", "size", one per part stored). It is
// replaced atomically after each change. Read back it is outside input: a
// file that names another job, holds more than 64 uploads or an upload whose
// key is no object of the job's meeting is none of the job's (a file written
// before records named their job is taken when its keys are the job's); an
// upload whose fields are out of bounds is not continued; when at least its
// id is usable it is aborted.
namespace qv::upload {

// One upload of the file, and the identity of the file as the upload opened
// it (none read back from a record without it: such a record is only aborted).
struct MultipartRecord
{
    QString path;
    QString key;
    qint64 fileSize = 0;
    qint64 modifiedMs = 0;
    storage::MultipartState state;
    std::optional<FileIdentity> identity;
};

class MultipartRecords
{
public:
    // More uploads than a job has at once, fewer than would make the file large.
    static constexpr qsizetype kMaxUploadsPerFile = 64;

    MultipartRecords(SharedContainer container, QString jobKey);

    // The file's uploads: those that may be continued, and those that are
    // good only to be aborted (a usable key and id, something else wrong).
    struct Contents
    {
        std::vector<MultipartRecord> usable;
        std::vector<MultipartRecord> abortOnly;
        // Why the file is none of the job's (and holds nothing here); empty
        // when it is the job's or missing.
        QString refusal;
    };
    Contents read() const;

    // Writes the upload, replacing the one of the same key or id. Another
    // upload of the same local file stays: a job may send one file as two
    // items, each to a key of its own.
    void save(const MultipartRecord& record) const;
    // Drops the upload with this id; the file goes with its last upload.
    void remove(const QString& uploadId) const;
    // Drops the uploads with these ids, in one write.
    void remove(const QStringList& uploadIds) const;

    // The upload to continue for this local file: the first of its records
    // whose id is not in `taken` (those an earlier item of the job continues)
    // when the file still has the identity it had (matchesFile); a record
    // that no longer matches the file is aborted on the service and dropped.
    // Further matching records are left for the file's other items.
    std::optional<MultipartRecord> resumableFor(
        const QString& path, storage::S3Client& storage, const QSet<QString>& taken = {}) const;

    // The upload recorded for exactly this key, to continue when it is of
    // this local file and the file still has the identity it had; a record
    // of the key that does not match (another file, a changed one, one
    // without an identity or out of bounds) is aborted and dropped.
    std::optional<MultipartRecord> resumableForKey(
        const QString& key, const QString& path, storage::S3Client& storage) const;

    // Aborts every upload recorded under this object key.
    void abortKey(const QString& key, storage::S3Client& storage) const;

    // What the storage client needs to keep this file's upload here as it
    // goes, continuing `from` when there is one. What is recorded is the
    // identity of the file as the storage client opened it, and `from`
    // is continued only when that is the identity it recorded.
    storage::S3Client::Resumable resumable(
        const QString& path, const QString& key, std::optional<MultipartRecord> from) const;

    // Aborts every upload of the file but those of the given local files (a
    // cancelled job's uploads that no request carries any more).
    void abortAllBut(const QStringList& paths, storage::S3Client& storage) const;

    // Whether the file on disk is still the one the record was made of: a
    // readable regular file of the recorded identity (device, inode, size,
    // modification and change times to the ns). A file replaced, or
    // rewritten even to the same size and modification time, is not.
    static bool matchesFile(const MultipartRecord& record);

private:
    void abort(const MultipartRecord& record, storage::S3Client& storage) const;
    std::optional<QString> location() const;

    SharedContainer m_container;
    QString m_jobKey;
};

} // namespace qv::upload
