#include "upload/storage/ContentTypes.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace qv::storage {
namespace {

struct TypeOfExtension
{
    std::string_view extension; // lower case, without the dot
    const char* type;
};

// Sorted by extension.
constexpr TypeOfExtension kTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"zip", "application/zip"},
};

static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
    [](const TypeOfExtension& a, const TypeOfExtension& b) { return a.extension < b.extension; }));

} // namespace

QByteArray contentTypeForKey(const QString& key)
{
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1) {
        return kDefaultContentType; // no extension, or a name that only starts with a dot
    }
    const QByteArray extension = key.mid(dot + 1).toLower().toUtf8();
    const std::string_view wanted(extension.constData(), size_t(extension.size()));
    const auto found = std::lower_bound(std::begin(kTypes), std::end(kTypes), wanted,
        [](const TypeOfExtension& entry, std::string_view text) { return entry.extension < text; });
    if (found == std::end(kTypes) || found->extension != wanted) {
        return kDefaultContentType;
    }
    return found->type;
}

} // namespace qv::storage
