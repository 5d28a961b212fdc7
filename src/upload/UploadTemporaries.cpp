#include "upload/UploadTemporaries.h"

#include "foundation/SystemLog.h"
#include "foundation/Uuid.h"
#include "platform/Locations.h"
#include "platform/TemporaryFolders.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace qv::upload {
namespace {

// Planning makes <run>/<entry>/<file>: three levels below the area. Deeper
// names, and names beyond the count, are no planning's and stay.
constexpr tempfolders::Limits kSweepLimits {3, 10000};
// An entry folder holds the entry's one or two files.
constexpr tempfolders::Limits kEntryLimits {1, 16};
// What versions before the area wrote straight into the temporary folder:
// at most this many names are looked at there, and a thumbnail folder held one file.
constexpr int kEarlierLayoutNames = 10000;
constexpr tempfolders::Limits kEarlierThumbnailLimits {1, 4};

// This process's own folder in the area it was made in; made again when
// TMPDIR names another area or the folder was removed. Never destroyed: the
// kernel drops its lock when the process ends, and the next start removes it.
struct RunFolder
{
    QString area;
    std::optional<tempfolders::HeldFolder> held;
};

RunFolder& runFolder()
{
    static auto* folder = new RunFolder;
    return *folder;
}

// A name as newUuidString() makes them.
bool isUuid(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern.match(name).hasMatch();
}

// Whether an earlier layout's thumbnail folder holds only what it made: a
// few "<name>_thumb.png" files.
bool holdsOnlyThumbnails(const QString& folder)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int count = 0;
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (++count > kEarlierThumbnailLimits.names || info.isSymLink() || !info.isFile()
            || !info.fileName().endsWith(QLatin1String("_thumb.png"))) {
            return false;
        }
    }
    return true;
}

// The pictures and thumbnail folders earlier versions left in the
// temporary folder itself, named by a new UUID each.
int removeEarlierLayout(const QString& temporaryDir)
{
    const uint owner = QFileInfo(temporaryDir).ownerId();
    int removed = 0;
    int seen = 0;
    QDirIterator it(temporaryDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext() && seen++ < kEarlierLayoutNames) {
        const QFileInfo info = it.nextFileInfo();
        const QString name = info.fileName();
        const bool picture = name.endsWith(QLatin1String(".jpg")) && isUuid(name.chopped(4));
        if ((!picture && !isUuid(name)) || info.isSymLink() || info.ownerId() != owner) {
            continue;
        }
        if (picture && info.isFile()) {
            removed += QFile::remove(info.filePath()) ? 1 : 0;
        } else if (!picture && info.isDir() && holdsOnlyThumbnails(info.filePath())) {
            removed += tempfolders::removeTree(info.filePath(), kEarlierThumbnailLimits).whole ? 1 : 0;
        }
    }
    return removed;
}

} // namespace

QString temporariesArea()
{
    const QString temporaryDir = locations::temporaryDir();
    if (temporaryDir.isEmpty()) {
        return {};
    }
    const QString area = temporaryDir + QStringLiteral("/uploads");
    QString error;
    if (!locations::ensurePrivateDirectory(area, &error)) {
        systemLog(QStringLiteral("AGENT: no folder for upload temporaries at %1: %2").arg(area, error));
        return {};
    }
    return area;
}

QString newEntryFolder()
{
    const QString area = temporariesArea();
    if (area.isEmpty()) {
        return {};
    }
    RunFolder& run = runFolder();
    if (!run.held || run.area != area || !run.held->isInPlace()) {
        QString error;
        run.area = area;
        run.held = tempfolders::HeldFolder::make(area, &error);
        if (!run.held) {
            systemLog(QStringLiteral("AGENT: no folder for upload temporaries in %1: %2").arg(area, error));
            return {};
        }
    }
    const QString folder = run.held->path() + QLatin1Char('/') + newUuidString();
    if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        systemLog(QStringLiteral("AGENT: cannot make the folder %1").arg(folder));
        return {};
    }
    return folder;
}

void removeTemporaries(const QVariantMap& planEntry)
{
    const QString folder = planEntry.value(plan::temporaryFolder).toString();
    if (folder.isEmpty()) {
        return;
    }
    const RunFolder& run = runFolder();
    const QFileInfo info(folder);
    // Only an entry folder of this process's own folder, named as newEntryFolder names them.
    if (!run.held || QDir::cleanPath(folder) != folder || info.path() != run.held->path()
        || !isUuid(info.fileName())) {
        systemLog(QStringLiteral("AGENT: not removing %1: no folder of this run's uploads").arg(folder));
        return;
    }
    if (!tempfolders::removeTree(folder, kEntryLimits).whole) {
        systemLog(QStringLiteral("AGENT: the upload temporaries in %1 could not all be removed").arg(folder));
    }
}

void removeStaleTemporaries()
{
    const QString temporaryDir = locations::temporaryDir();
    if (temporaryDir.isEmpty()) {
        return;
    }
    int removed = removeEarlierLayout(temporaryDir);
    const QString area = temporaryDir + QStringLiteral("/uploads");
    bool whole = true;
    if (QFileInfo(area).isSymLink() || QFileInfo::exists(area)) {
        QString error;
        if (locations::ensurePrivateDirectory(area, &error)) {
            const tempfolders::Removal swept = tempfolders::removeUnheld(area, kSweepLimits);
            removed += swept.removed;
            whole = swept.whole;
        } else {
            systemLog(QStringLiteral("AGENT: leaving %1 alone: %2").arg(area, error));
        }
    }
    if (removed > 0 || !whole) {
        systemLog(QStringLiteral("AGENT: removed %1 upload temporaries that earlier runs left in %2%3")
                      .arg(removed)
                      .arg(temporaryDir, whole ? QString() : QStringLiteral(" (some stay)")));
    }
}

} // namespace qv::upload
