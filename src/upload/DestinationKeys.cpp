#include "upload/DestinationKeys.h"

#include "foundation/TextFormat.h"
#include "helpers/StringAdditions.h"

#include <QStringList>

#include <algorithm>

namespace qv::upload {
namespace {

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString meetingFileKey(
    const QString& userID, const QString& meetingID, const QString& folder, const QString& name)
{
    return formatText(QStringLiteral("users/%@/meetings/%@/files/%@/%@"), {userID, meetingID, folder, name});
}

QString meetingLogoKey(const QString& userID, const QString& logoFolder, const QString& name)
{
    return formatText(QStringLiteral("users/%@/meetingLogos/%@/%@"), {userID, logoFolder, name});
}

QString fileNameWithoutExtension(const QString& path)
{
    const QString name = lastComponent(path);
    const QString extension = strings::pathExtension(path);
    return extension.isEmpty() ? name : name.left(name.size() - extension.size() - 1);
}

QString mainObjectName(const QString& uuid, const QString& sourcePath)
{
    const QString extension = strings::pathExtension(sourcePath);
    return extension.isEmpty() ? uuid : uuid + QLatin1Char('.') + extension;
}

QString thumbnailFileName(const QString& sourcePath)
{
    return fileNameWithoutExtension(sourcePath) + QStringLiteral("_thumb.png");
}

QString logoObjectName(const QString& fileName, const QString& sourcePath)
{
    return sourcePath.contains(QLatin1String("high")) ? QStringLiteral("high") + fileName : fileName;
}

bool isObjectKeyOfJob(const QString& key, const QString& userID, const QString& meetingID)
{
    constexpr qsizetype kMaxKeyBytes = 1024;
    const QString files = meetingFileKey(userID, meetingID, QString(), QString()).chopped(1);
    const QString logos = meetingLogoKey(userID, QString(), QString()).chopped(1);
    const QString rest = key.startsWith(files) ? key.mid(files.size())
        : key.startsWith(logos)                ? key.mid(logos.size())
                                               : QString();
    const QStringList parts = rest.split(QLatin1Char('/'));
    // "." and ".." would be taken as steps of the URL's path.
    const auto isName = [](const QString& part) {
        return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..");
    };
    if (key.toUtf8().size() > kMaxKeyBytes || parts.size() != 2 || !isName(parts[0]) || !isName(parts[1])) {
        return false;
    }
    return std::none_of(key.begin(), key.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace qv::upload
