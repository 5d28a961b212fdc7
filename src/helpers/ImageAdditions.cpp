#include "helpers/ImageAdditions.h"

#include "helpers/StringAdditions.h"

#include <QFileInfo>

#include <array>

namespace qv::images {
namespace {

struct FileImage
{
    const char* extension;
    const char* name;
};

// The first matching row wins.
constexpr std::array<FileImage, 24> kFileImages {{
    {"numbers", "NumbersFile"},
    {"xls", "ExcellFile"},
    {"xlsx", "ExcellFile"},
    {"doc", "WordFile"},
    {"docx", "WordFile"},
    {"ppt", "PowerpointFile"},
    {"pptx", "PowerpointFile"},
    {"pps", "PowerpointFile"},
    {"ppsx", "PowerpointFile"},
    {"key", "KeynoteFile"},
    {"pages", "PagesFile"},
    {"pdf", "PdfFile"},
    {"mp4", "MovieFile"},
    {"mov", "MovieFile"},
    {"mpeg", "MovieFile"},
    {"mpg", "MovieFile"},
    {"wmv", "MovieFile"},
    {"avi", "MovieFile"},
    {"m4v", "MovieFile"},
    {"m4a", "AudioFile"},
    {"mp3", "AudioFile"},
    {"wav", "AudioFile"},
    {"wma", "AudioFile"},
    {"aif", "AudioFile"},
}};

QString withBackground(const char* base, bool darkBackground)
{
    return QLatin1String(base) + (darkBackground ? QStringLiteral("OnDark") : QStringLiteral("OnLight"));
}

} // namespace

QString resourcePathForImageNamed(const QString& name)
{
    // A name is one file name inside the images folder, nothing that leaves it.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..")) {
        return {};
    }
    const QString base = QStringLiteral(":/images/") + name;
    for (const QString& candidate : {base, base + QStringLiteral(".svg"), base + QStringLiteral(".png")}) {
        const QFileInfo info(candidate);
        if (info.exists() && info.isFile()) {
            return candidate;
        }
    }
    return {};
}

QIcon imageNamed(const QString& name)
{
    const QString path = resourcePathForImageNamed(name);
    return path.isEmpty() ? QIcon() : QIcon(path);
}

QString fileImageNameForPath(const QString& path, bool darkBackground)
{
    const QString extension = strings::pathExtension(path).toLower();
    if (extension.isEmpty()) {
        return {};
    }
    for (const FileImage& row : kFileImages) {
        if (extension == QLatin1String(row.extension)) {
            return withBackground(row.name, darkBackground);
        }
    }
    return {};
}

QString linkImageName(bool darkBackground)
{
    return withBackground("Url", darkBackground);
}

QString genericFileImageName(bool darkBackground)
{
    return withBackground("GenericFile", darkBackground);
}

QIcon quorvandelFileImageWithPath(const QString& path, bool darkBackground)
{
    const QString name = fileImageNameForPath(path, darkBackground);
    return name.isEmpty() ? QIcon() : imageNamed(name);
}

QIcon quorvandelLinkImageOnDarkBackground(bool darkBackground)
{
    return imageNamed(linkImageName(darkBackground));
}

QIcon quorvandelGenericFileImageOnDarkBackground(bool darkBackground)
{
    return imageNamed(genericFileImageName(darkBackground));
}

} // namespace qv::images
