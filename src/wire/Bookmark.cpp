#include "wire/Bookmark.h"

#include "wire/PropertyList.h"

#include <QDir>
#include <QFileInfo>

namespace qv::bookmark {
namespace {

struct Parsed
{
    QString path;
    Scope scope;
};

std::optional<Parsed> parseBookmark(const QByteArray& data)
{
    const auto dict = plist::parseDictionary(data);
    if (!dict) {
        return std::nullopt;
    }
    const QVariant path = dict->value(QLatin1String(kPathKey));
    const QVariant scopeText = dict->value(QLatin1String(kScopeKey));
    if (path.typeId() != QMetaType::QString || scopeText.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    Parsed parsed {path.toString(), Scope::Plain};
    if (scopeText.toString() == QLatin1String("security")) {
        parsed.scope = Scope::Security;
    } else if (scopeText.toString() != QLatin1String("plain")) {
        return std::nullopt;
    }
    if (!QDir::isAbsolutePath(parsed.path) || parsed.path.contains(QChar(0))) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace

QByteArray make(const QString& path, Scope scope)
{
    QVariantMap dict;
    dict.insert(QLatin1String(kPathKey), QFileInfo(path).absoluteFilePath());
    dict.insert(QLatin1String(kScopeKey),
        scope == Scope::Security ? QStringLiteral("security") : QStringLiteral("plain"));
    return plist::serialize(dict, plist::Format::Binary).value_or(QByteArray());
}

std::optional<QString> resolve(const QByteArray& data)
{
    const auto parsed = parseBookmark(data);
    if (!parsed) {
        return std::nullopt;
    }
    // Only a regular file (or a link to one): a folder, a device or a pipe is
    // nothing to upload, and reading a pipe would never end.
    if (!QFileInfo(parsed->path).isFile()) {
        return std::nullopt;
    }
    return parsed->path;
}

std::optional<Scope> scope(const QByteArray& data)
{
    const auto parsed = parseBookmark(data);
    if (!parsed) {
        return std::nullopt;
    }
    return parsed->scope;
}

bool startAccessing(const QByteArray& data)
{
    const auto parsed = parseBookmark(data);
    if (!parsed || parsed->scope != Scope::Security) {
        return false;
    }
    const QFileInfo info(parsed->path);
    return info.isFile() && info.isReadable();
}

} // namespace qv::bookmark
