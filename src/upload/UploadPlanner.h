#pragma once

#include "foundation/Result.h"
#include "upload/UploadTemporaries.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// Planning: how a content item becomes an upload plan entry ("fromPath",
// "toPath", optionally "thumbPath" and "toThumbPath", "uploadInfo"), and how
// many bytes a job's content makes.
namespace qv::upload {

// What planning reads of its job, and the job's logo folder, which the
// job's first logo sets.
struct PlanInputs
{
    const QString& userID;
    const QString& meetingID;
    // Local path -> PNG data of the thumbnails made for the job's files.
    const QHash<QString, QByteArray>& thumbnails;
    std::optional<QString>& logoFolder;
};

// The plan entry of one content item, writing the pictures it has only in
// memory to a folder of the entry's own first, which the entry names
// (plan::temporaryFolder) and removeTemporaries removes once it has ended. An error, and no file written, for
// a job whose IDs cannot become names (see checkJobIdentifiers), a file item
// whose bookmark leads to no file (260) and an item of no known kind (-1).
Result<QVariantMap> planItem(const QVariantMap& item, const PlanInputs& inputs);

// The absolute path a plain bookmark leads to; none when it leads nowhere.
std::optional<QString> pathFromNormalBookmarkData(const QVariant& bookmarkData);

// The bytes the job's content will send: its files as they are on disk with
// their thumbnails, its screen notes with theirs, and its logos.
quint64 contentSize(const QVariantList& content, const QHash<QString, QByteArray>& thumbnails);

// The size of a file on disk; 0 when it cannot be read.
quint64 fileSizeOnDisk(const QString& path);

// The paths of the content's file items whose bookmarks resolve, in order.
QStringList filePaths(const QVariantList& content);

} // namespace qv::upload
