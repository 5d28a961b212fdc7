/*
 * Keeps, in one property list per job, the multipart uploads that are still open, so that a later
 * run can continue or abort them. read() checks the stored entries and sorts them into usable
 * records and ones fit only for aborting. The resumableFor() and resumableForKey() lookups pick a
 * record to continue and abort those that no longer fit, and resumable() hands the choice to the
 * storage client with a callback that saves or removes the entry as the upload moves on. save()
 * and remove() read the whole file and write it afresh, so two changes to one file must not
 * overlap.
 */
#include "upload/MultipartRecords.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/OwnFiles.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "upload/UploadPlanner.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>

namespace qv::upload {
namespace {

constexpr qsizetype kMaxUploads = MultipartRecords::kMaxUploadsPerFile;
constexpr qsizetype kMaxPathLength = 4096;

// These names are the format on disk. Renaming one makes records already written unusable: with
// another name for the uploads list, for example, storedEntries() refuses each older file.
const QString kJobKey = QStringLiteral("jobKey");
const QString kUploads = QStringLiteral("uploads");
const QString kPath = QStringLiteral("path");
const QString kKey = QStringLiteral("key");
const QString kUploadId = QStringLiteral("uploadId");
const QString kFileSize = QStringLiteral("fileSize");
const QString kModified = QStringLiteral("modified");
const QString kDevice = QStringLiteral("device");
const QString kInode = QStringLiteral("inode");
const QString kModifiedNs = QStringLiteral("modifiedNs");
const QString kChangedNs = QStringLiteral("changedNs");
const QString kPartSize = QStringLiteral("partSize");
const QString kParts = QStringLiteral("parts");
const QString kNumber = QStringLiteral("number");
const QString kETag = QStringLiteral("etag");
const QString kSize = QStringLiteral("size");

std::optional<QString> text(const QVariantMap& map, const QString& name)
{
    // The type is checked first because QVariant would also turn a number into a string. A missing
    // name gives an invalid value and so none.
    const QVariant value = map.value(name);
    return value.typeId() == QMetaType::QString ? std::optional<QString>(value.toString()) : std::nullopt;
}

std::optional<qint64> integer(const QVariantMap& map, const QString& name)
{
    const QVariant value = map.value(name);
    // Only whole-number types pass: a bool, a double or a string of digits counts as missing,
    // although QVariant could convert it.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qint64 number = value.toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// The parts of a record when each is one the file's plan has, once, with its
// planned size and a usable ETag; none otherwise.
std::optional<std::vector<storage::StoredPart>> partsOf(
    const QVariant& value, qint64 fileSize, qint64 partSize)
{
    if (value.typeId() != QMetaType::QVariantList) {
        return std::nullopt;
    }
    const QVariantList list = value.toList();
    // Rounded up, and at least one part even for an empty file: 20 bytes in parts of 8 give (20 +
    // 7) / 8 = 3, and 0 bytes give 1. The caller has checked both sizes before this division.
    const qint64 planned = std::max<qint64>(1, (fileSize + partSize - 1) / partSize);
    if (list.size() > planned) {
        return std::nullopt;
    }
    std::vector<storage::StoredPart> parts;
    std::set<int> numbers;
    for (const QVariant& entry : list) {
        const QVariantMap map = entry.toMap();
        const auto number = integer(map, kNumber);
        const auto size = integer(map, kSize);
        const auto etag = text(map, kETag);
        // The range test comes before the number is narrowed to int and used in the size. With 20
        // bytes in parts of 8, parts 1 and 2 must have 8 bytes and part 3 must have 20 - 16 = 4. A
        // repeated number fails at the insert. The Latin-1 and UTF-8 forms agree only for ASCII,
        // so an ETag that toLatin1() would alter is refused. Gaps are allowed: a part not listed
        // is simply not recorded as stored.
        if (!number || *number < 1 || *number > planned || !numbers.insert(int(*number)).second || !size
            || *size != std::min(partSize, fileSize - (*number - 1) * partSize) || !etag
            || !storage::isUsableETag(etag->toLatin1()) || etag->toLatin1() != etag->toUtf8()) {
            return std::nullopt;
        }
        parts.push_back({int(*number), etag->toLatin1(), *size});
    }
    return parts;
}

// The inverse of what read() takes apart; a field added here needs its counterpart there.
QVariantMap toMap(const MultipartRecord& record)
{
    QVariantList parts;
    for (const storage::StoredPart& part : record.state.parts) {
        parts.append(QVariantMap {
            {kNumber, qint64(part.number)}, {kETag, QString::fromLatin1(part.etag)}, {kSize, part.size}});
    }
    QVariantMap map {{kPath, record.path}, {kKey, record.key}, {kUploadId, record.state.uploadId},
        {kFileSize, record.fileSize}, {kModified, record.modifiedMs}, {kPartSize, record.state.partSize},
        {kParts, parts}};
    // Without an identity its four fields are left out, and read() then files the entry as
    // abort-only.
    if (record.identity) {
        // Device and inode numbers are unsigned; a property list's integers
        // are signed: they go as their 64-bit patterns.
        map.insert(kDevice, qint64(record.identity->device));
        map.insert(kInode, qint64(record.identity->inode));
        map.insert(kModifiedNs, record.identity->modifiedNs);
        map.insert(kChangedNs, record.identity->changedNs);
    }
    return map;
}

// The file's identity as the record holds it; none when a field is missing.
std::optional<FileIdentity> identityOf(const QVariantMap& map, qint64 fileSize)
{
    const auto device = integer(map, kDevice);
    const auto inode = integer(map, kInode);
    const auto modified = integer(map, kModifiedNs);
    const auto changed = integer(map, kChangedNs);
    if (!device || !inode || !modified || !changed) {
        return std::nullopt;
    }
    // The casts undo those of toMap(): a device stored as -1 comes back as 18446744073709551615.
    // The size is not stored twice but taken from the record's own field.
    return FileIdentity {quint64(*device), quint64(*inode), fileSize, *modified, *changed};
}

// The size and modification time of a file; none when it is no readable regular file.
std::optional<std::pair<qint64, qint64>> fileStamp(const QString& path)
{
    const QFileInfo info(path);
    // isFile() follows symbolic links, so a link to a regular file has to be ruled out separately.
    if (!info.isFile() || info.isSymLink() || !info.isReadable()) {
        return std::nullopt;
    }
    return std::make_pair(info.size(), info.lastModified().toMSecsSinceEpoch());
}

// The upload entries of the file as stored, when the file is one of this job:
// no more than kMaxUploads entries, each of an object key of the job, and the
// job key it names (records written before it named one have none) is this
// one. Otherwise no entries and why the file is refused.
struct StoredEntries
{
    QVariantList entries;
    // Empty when the file is accepted, and also when there is no file.
    QString refusal;
};

StoredEntries storedEntries(const std::optional<QString>& location, const QString& jobKey)
{
    // A missing file is no refusal: the job just has no open uploads recorded.
    if (!location || !QFileInfo::exists(*location)) {
        return {};
    }
    const auto stored = ownfiles::readPropertyList(*location);
    if (!stored || stored->typeId() != QMetaType::QVariantMap) {
        return {{}, QStringLiteral("it is no property list within the limits")};
    }
    const QVariantMap map = stored->toMap();
    if (map.contains(kJobKey) && map.value(kJobKey) != QVariant(jobKey)) {
        return {{}, QStringLiteral("it is the record of another job")};
    }
    const QVariant uploads = map.value(kUploads);
    if (uploads.typeId() != QMetaType::QVariantList) {
        return {{}, QStringLiteral("it holds no list of uploads")};
    }
    QVariantList entries = uploads.toList();
    // Checked before the loop, so an overlong list costs no walk through its entries.
    if (entries.size() > kMaxUploads) {
        return {
            {}, formatText(QStringLiteral("it holds more than %@ uploads"), {QString::number(kMaxUploads)})};
    }
    // Splits at the first plus sign: "12+ab" gives user "12" and meeting "ab", and any further
    // plus stays in the meeting part.
    const qsizetype plus = jobKey.indexOf(QLatin1Char('+'));
    const QString userID = jobKey.left(plus);
    const QString meetingID = jobKey.mid(plus + 1);
    for (const QVariant& entry : entries) {
        // One entry that fails refuses the whole file, so none of its uploads is continued or
        // aborted. An entry without a key is tested as an empty string.
        if (!isObjectKeyOfJob(text(entry.toMap(), kKey).value_or(QString()), userID, meetingID)) {
            return {{}, QStringLiteral("it names an object of another job")};
        }
    }
    return {std::move(entries), {}};
}

void writeEntries(const std::optional<QString>& location, const QString& jobKey, const QVariantList& entries)
{
    if (!location) {
        return;
    }
    // The last entry takes the file with it, so a job with no open upload leaves no record file
    // behind.
    if (entries.isEmpty()) {
        QFile::remove(*location);
        return;
    }
    QString error;
    // The job key is written each time, so an older file without one gains it at its next change.
    // A failed write is only logged, and callers go on as if it had worked.
    if (!ownfiles::writePropertyList(
            *location, QVariantMap {{kJobKey, jobKey}, {kUploads, entries}}, plist::Format::Xml, &error)) {
        systemLog(formatText(
            QStringLiteral("AGENT: the multipart record %@ could not be written: %@"), {*location, error}));
    }
}

} // namespace

MultipartRecords::MultipartRecords(SharedContainer container, QString jobKey)
    : m_container(std::move(container))
    , m_jobKey(std::move(jobKey))
{ }

std::optional<QString> MultipartRecords::location() const
{
    return m_container.multipartURLForUUID(m_jobKey);
}

// Returns copies, so callers may loop over them while aborts change the file. A refusal leaves
// both lists empty.
MultipartRecords::Contents MultipartRecords::read() const
{
    Contents contents;
    StoredEntries stored = storedEntries(location(), m_jobKey);
    contents.refusal = std::move(stored.refusal);
    for (const QVariant& value : stored.entries) {
        const QVariantMap map = value.toMap();
        MultipartRecord record;
        record.key = text(map, kKey).value_or(QString());
        record.state.uploadId = text(map, kUploadId).value_or(QString());
        // Such an entry goes into neither list but is not deleted here.
        if (!storage::isUsableUploadId(record.state.uploadId)) {
            continue; // nothing that could be aborted
        }
        const auto path = text(map, kPath);
        const auto fileSize = integer(map, kFileSize);
        const auto modified = integer(map, kModified);
        const auto partSize = integer(map, kPartSize);
        // Bounds the numbers before partsOf() calculates with them. The part size must be one that
        // partSizeFor() gives back unchanged for this file size, so that part numbers and offsets
        // agree with the plan.
        const bool sizesUsable = fileSize && *fileSize >= 0
            && *fileSize <= storage::kMaxPartSize * storage::kMaxParts && partSize
            && storage::partSizeFor(*fileSize, *partSize) == *partSize;
        const auto parts = sizesUsable ? partsOf(map.value(kParts), *fileSize, *partSize) : std::nullopt;
        const auto identity = sizesUsable ? identityOf(map, *fileSize) : std::nullopt;
        // One missing or odd field is enough to rule out continuing, but the key and upload id
        // still allow an abort. A path with a null character is turned down because system calls
        // would end it there.
        const bool usable = path && QDir::isAbsolutePath(*path) && path->size() <= kMaxPathLength
            && !path->contains(QChar(0)) && modified && parts && identity;
        if (!usable) {
            // The path is kept as far as it is text, because resumableFor() and abortAllBut()
            // select abort-only records by it; the remaining fields keep their defaults.
            record.path = path.value_or(QString());
            contents.abortOnly.push_back(std::move(record));
            continue;
        }
        record.path = *path;
        record.fileSize = *fileSize;
        record.modifiedMs = *modified;
        record.state.partSize = *partSize;
        record.state.parts = *parts;
        // The same identity is set twice: in the state for the storage client, and in the record
        // for matchesFile().
        record.state.file = identity;
        record.identity = identity;
        contents.usable.push_back(std::move(record));
    }
    return contents;
}

// Replaces the entry of the same upload, and also one of another upload under the same object key,
// so a key has one entry after a save. A refused file yields no entries, so the new list takes its
// place.
void MultipartRecords::save(const MultipartRecord& record) const
{
    const auto at = location();
    QVariantList entries;
    for (const QVariant& value : storedEntries(at, m_jobKey).entries) {
        const QVariantMap map = value.toMap();
        // Both must differ for an entry to stay; a match in either one drops it.
        if (map.value(kKey) != record.key && map.value(kUploadId) != record.state.uploadId) {
            entries.append(value);
        }
    }
    // Appended last, so that the cut from the front spares it: with the list already full, the
    // first entry goes and this one stays.
    entries.append(toMap(record));
    // The oldest give way: a file never grows past its bound.
    writeEntries(at, m_jobKey, entries.mid(std::max<qsizetype>(0, entries.size() - kMaxUploads)));
}

void MultipartRecords::remove(const QString& uploadId) const
{
    remove(QStringList {uploadId});
}

// Takes many ids at once so that a batch costs a single write. Ids that are not in the file are
// ignored.
void MultipartRecords::remove(const QStringList& uploadIds) const
{
    const auto at = location();
    const StoredEntries stored = storedEntries(at, m_jobKey);
    if (!stored.refusal.isEmpty()) {
        return; // not this job's to change
    }
    QVariantList entries;
    for (const QVariant& value : stored.entries) {
        if (!uploadIds.contains(value.toMap().value(kUploadId).toString())) {
            entries.append(value);
        }
    }
    // An unchanged list is not written again, except that an empty one still goes to
    // writeEntries(), which deletes the file.
    if (entries.size() != stored.entries.size() || entries.isEmpty()) {
        writeEntries(at, m_jobKey, entries);
    }
}

// Compares device, inode, size, modification time and change time, so a file edited in place or
// replaced under the same name no longer matches. Continuing such an upload would join parts of
// two different contents. A record without an identity never matches.
bool MultipartRecords::matchesFile(const MultipartRecord& record)
{
    return record.identity && fileStamp(record.path) && identityOfPath(record.path) == record.identity;
}

void MultipartRecords::abort(const MultipartRecord& record, storage::S3Client& storage) const
{
    systemLog(
        formatText(QStringLiteral("AGENT: aborting the multipart upload %@ of %@, which no job continues"),
            {record.state.uploadId, record.key}));
    // The answer may come after this object is gone, so the callback holds its own copy. The entry
    // is dropped only once the upload has ended; after a failure it stays, and a later run can try
    // again.
    storage.abortMultipartUpload(
        record.key, record.state.uploadId, [records = *this, uploadId = record.state.uploadId](bool ended) {
            if (ended) {
                records.remove(uploadId);
            }
        });
}

// Picks by path, whatever the object key. Records in taken are neither continued nor aborted. Of
// the others, one whose file has changed is aborted, the first that matches is returned, and
// further matches are left alone, so that another item with the same path can still take one.
std::optional<MultipartRecord> MultipartRecords::resumableFor(
    const QString& path, storage::S3Client& storage, const QSet<QString>& taken) const
{
    const Contents contents = read();
    std::optional<MultipartRecord> found;
    for (const MultipartRecord& record : contents.usable) {
        if (record.path != path || taken.contains(record.state.uploadId)) {
            continue;
        }
        if (!matchesFile(record)) {
            abort(record, storage);
        } else if (!found) {
            found = record;
        }
    }
    // These cannot be continued, so the ones for this path are ended now.
    for (const MultipartRecord& record : contents.abortOnly) {
        if (record.path == path) {
            abort(record, storage);
        }
    }
    return found;
}

// Here the key is fixed, so at most one record under it may live on. Of three records, the first
// for another path and the other two matching, the second is returned and the first and third are
// aborted.
std::optional<MultipartRecord> MultipartRecords::resumableForKey(
    const QString& key, const QString& path, storage::S3Client& storage) const
{
    const Contents contents = read();
    std::optional<MultipartRecord> found;
    for (const MultipartRecord& record : contents.usable) {
        if (record.key != key) {
            continue;
        }
        if (!found && record.path == path && matchesFile(record)) {
            found = record;
        } else {
            abort(record, storage);
        }
    }
    for (const MultipartRecord& record : contents.abortOnly) {
        if (record.key == key) {
            abort(record, storage);
        }
    }
    return found;
}

// Ends the recorded uploads under one object key, whether or not they could be continued. The
// entries leave the file later, as the answers come in.
void MultipartRecords::abortKey(const QString& key, storage::S3Client& storage) const
{
    const Contents contents = read();
    for (const auto* records : {&contents.usable, &contents.abortOnly}) {
        for (const MultipartRecord& record : *records) {
            if (record.key == key) {
                abort(record, storage);
            }
        }
    }
}

storage::S3Client::Resumable MultipartRecords::resumable(
    const QString& path, const QString& key, std::optional<MultipartRecord> from) const
{
    storage::S3Client::Resumable resumable;
    const auto stamp = fileStamp(path);
    if (!stamp) {
        // Without onState nothing is recorded for this upload.
        return resumable; // its request fails on reading it
    }
    if (from) {
        resumable.from = from->state;
        // Sets the identity that matchesFile() compared, whatever the state held before.
        resumable.from->file = from->identity;
    }
    // The identity the storage client took from its descriptor as it opened
    // the file, not a stat of the path now or later.
    resumable.onState = [records = *this, path, key](const storage::MultipartState& state, bool open) {
        // No longer open means there is nothing left to continue or abort, so the entry goes.
        // While it is open, each report replaces the entry with the latest parts.
        if (!open) {
            records.remove(state.uploadId);
            return;
        }
        const qint64 size = state.file ? state.file->size : 0;
        // Nanoseconds to milliseconds: 1700000000123456789 becomes 1700000000123. Without a file
        // identity the size and time are 0, and read() will later offer the entry for aborting
        // only.
        const qint64 modifiedMs = state.file ? state.file->modifiedNs / 1000000 : 0;
        records.save({path, key, size, modifiedMs, state, state.file});
    };
    return resumable;
}

// Paths are compared as exact strings. An empty list aborts every record that read() returns, and
// an abort-only record whose path could not be read counts as an empty path, so it is normally
// aborted too.
void MultipartRecords::abortAllBut(const QStringList& paths, storage::S3Client& storage) const
{
    const Contents contents = read();
    for (const auto* records : {&contents.usable, &contents.abortOnly}) {
        for (const MultipartRecord& record : *records) {
            if (!paths.contains(record.path)) {
                abort(record, storage);
            }
        }
    }
}

} // namespace qv::upload
