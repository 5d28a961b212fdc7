#pragma once

#include "platform/Clock.h"
#include "upload/Image.h"
#include "upload/SharedContainer.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace qv {

class QAgentUploadDelegate;

// One upload job: the content items of one hand-over for one user and meeting,
// carried into the bucket one item at a time.
//
//              start                 list done, nothing failed
//     made ----------> running ---------------------------------> completed
//                       |   ^  \         (completion note)
//        plan + send    |   |   \ list done, items failed
//        next item      v   |    `------------------------------> waiting for retry
//                  item in flight                                  (retry in 45 s)
//                   (1 or 2 parts)
//
//     cancelled: set by the Agent in any state; the end of the next request
//     in flight runs the clean-up (delete what was stored, drop the bookmark file).
//
// Made on the main thread (its thumbnails are made at once, in parallel) and
// used only there. Owned through a shared pointer by the Agent's job list, and
// by the handlers of its requests in flight.
//
// Planning: an item of no known kind, and a file item whose bookmark leads to
// no file, have no plan entry (parseContent gives none, with a reason). The
// job makes no request for such an item; it lists the item among its failed
// items and reports it failed to the main app, so that the main app learns of
// it and the job does not claim completion.
class QAgentUpload : public std::enable_shared_from_this<QAgentUpload>
{
public:
    QAgentUpload(QAgentUploadDelegate* agent, const QVariantList& content,
        upload::SharedContainer container = upload::SharedContainer(), const Clock& clock = Clock::system());
    QAgentUpload(const QAgentUpload&) = delete;
    QAgentUpload& operator=(const QAgentUpload&) = delete;

    // Properties, in the order the job declares them.
    QString userID;
    QString meetingID;
    bool uploading = false;
    bool cancelled = false;
    std::optional<QDateTime> lastProgressWrite;
    QAgentUploadDelegate* agent = nullptr;
    QVariantList content;
    QHash<QString, QByteArray> contentThumbnails; // local path -> PNG data
    QVariantList failedContent;
    QStringList uploadedPaths;
    quint64 timeLeft = 0;
    float percentDone = 0.0F;
    QDateTime startDate;
    quint64 totalSize = 0;
    quint64 uploadedSize = 0;
    quint64 currentSize = 0;
    std::optional<QString> meetingLogoFoloder;

    bool isUploading() const { return uploading; }
    bool isCancelled() const { return cancelled; }

    // --- Planning ---

    // The upload plan entry of one content item ("fromPath", "toPath",
    // optionally "thumbPath" and "toThumbPath", "uploadInfo"), writing the
    // pictures it has only in memory to the temporary folder first. None, with
    // a reason in `problem`, for an item of no known kind, a file item whose
    // bookmark leads to no file, or a job whose IDs cannot become names.
    std::optional<QVariantMap> parseContent(const QVariantMap& item, QString* problem = nullptr);

    // The absolute path a plain bookmark leads to; none when it leads nowhere.
    static std::optional<QString> pathFromNormalBookmarkData(const QVariant& bookmarkData);

    // --- Files in the shared container ---

    // The job key, "userID+meetingID".
    QString userIDAndMeetingID() const;
    // Writes the job's bookmark file afresh from its content list (security-scoped
    // bookmarks of the file items that resolve), or leaves none when there is none.
    void saveBookmarkContentToDisk();
    // Drops the first entry leading to exactly this path from the bookmark file.
    void removeDiskContentForPath(const QString& path);
    // Deletes the job's bookmark file.
    void removeBookmarkContent();
    // Replaces the job's progress file with the record, under the progress lock;
    // sets lastProgressWrite whether the write succeeded or not. A record without
    // "QAgentUploadUUIDKey" writes nothing.
    void writeProgressDictionary(const QVariantMap& progress);
    // Every bookmark file of the container: job key -> content items, each
    // holding only a fresh plain "QAgentUploadSourceBookmarkKey".
    static QVariantMap pendingBookmarkUploads(
        const upload::SharedContainer& container = upload::SharedContainer());

    // --- Thumbnails ---

    // Path -> PNG thumbnail for the job's bookmarked image files (see Thumbnails.h).
    QHash<QString, QByteArray> thumbnailsFromContent() const;
    static std::optional<Image> thumbnailAtPath(const QString& path);
    static std::optional<Image> iconAtPath(const QString& path, QSizeF size);

    const upload::SharedContainer& sharedContainer() const { return m_container; }
    const Clock& clock() const { return *m_clock; }

private:
    QVariantMap planFile(const QVariantMap& item, const QString& sourcePath);
    QVariantMap planScreenNote(const QVariantMap& item);
    QVariantMap planLogo(const QVariantMap& item);
    std::optional<QString> bookmarkFileLocation() const;

    upload::SharedContainer m_container;
    const Clock* m_clock;
};

} // namespace qv
