#include "upload/DestinationKeys.h"

#include "foundation/TextFormat.h"
#include "helpers/StringAdditions.h"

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

} // namespace qv::upload
