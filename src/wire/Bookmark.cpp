#include "wire/Bookmark.h"

#include "wire/PropertyList.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::bookmark {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;

struct Parsed
{
    QString path; // with escapes
    Scope scope;
};

// An escape is a lone low surrogate in its range: one after a high surrogate
// is half of a character beyond U+FFFF.
bool isEscapeAt(const QString& path, qsizetype i)
{
    const char16_t c = path.at(i).unicode();
    return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF
        && (i == 0 || !path.at(i - 1).isHighSurrogate());
}

bool hasEscapes(const QString& path)
{
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isEscapeAt(path, i)) {
            return true;
        }
    }
    return false;
}

std::optional<Parsed> parseBookmark(const QByteArray& data)
{
    const auto dict = plist::parseDictionary(data);
    if (!dict) {
        return std::nullopt;
    }
    const QVariant path = dict->value(QLatin1String(kPathKey));
    const QVariant bytes = dict->value(QLatin1String(kPathBytesKey));
    const QVariant scopeText = dict->value(QLatin1String(kScopeKey));
    if (path.typeId() != QMetaType::QString || scopeText.typeId() != QMetaType::QString
        || (bytes.isValid() && bytes.typeId() != QMetaType::QByteArray)) {
        return std::nullopt;
    }
    // The bytes, when there are any, name the file; the text is for people.
    Parsed parsed {bytes.isValid() ? localPath(bytes.toByteArray()) : path.toString(), Scope::Plain};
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

struct stat statOf(const QString& path, bool* found)
{
    struct stat info
    { };
    *found = ::stat(localBytes(path).constData(), &info) == 0;
    return info;
}

// A symbolic link to the path in the runtime folder, named as the text form
// names the file; none when it can't be made.
std::optional<QString> aliasOf(const QString& path)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray target = localBytes(path);
    const QString folder = runtime + QStringLiteral("/quorvandel-names/")
        + QString::fromLatin1(QCryptographicHash::hash(target, QCryptographicHash::Sha256).toHex().left(32));
    QString name = QFileInfo(displayPath(path)).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        name = QStringLiteral("file");
    }
    const QString alias = folder + QLatin1Char('/') + name;
    const QByteArray aliasBytes = QFile::encodeName(alias);
    QByteArray existing(4096, '\0');
    const ssize_t length = ::readlink(aliasBytes.constData(), existing.data(), size_t(existing.size()));
    if (length >= 0 && existing.left(length) == target) {
        return alias;
    }
    if (!QDir().mkpath(folder)
        || !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return std::nullopt;
    }
    ::unlink(aliasBytes.constData());
    if (::symlink(target.constData(), aliasBytes.constData()) != 0) {
        return std::nullopt;
    }
    return alias;
}

} // namespace

QString localPath(const QByteArray& bytes)
{
    QString path;
    path.reserve(bytes.size());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    qsizetype at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes.at(at));
        const qsizetype length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6             ? 2
            : (lead >> 4) == 0xE             ? 3
            : (lead >> 3) == 0x1E            ? 4
                                             : 0;
        if (length > 0 && at + length <= bytes.size()) {
            const QByteArray sequence = bytes.mid(at, length);
            const QString decoded = utf8.decode(sequence);
            // A valid sequence encodes back to itself (no overlong form, no
            // surrogate, no U+FFFD made of an error).
            if (!utf8.hasError() && decoded.toUtf8() == sequence) {
                path += decoded;
                at += length;
                continue;
            }
            utf8.resetState();
        }
        path += QChar(char16_t(kEscapeBase + lead));
        ++at;
    }
    return path;
}

QByteArray localBytes(const QString& path)
{
    if (!hasEscapes(path)) {
        return path.toUtf8();
    }
    QByteArray bytes;
    qsizetype from = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isEscapeAt(path, i)) {
            bytes += path.mid(from, i - from).toUtf8();
            bytes += char(path.at(i).unicode() - kEscapeBase);
            from = i + 1;
        }
    }
    bytes += path.mid(from).toUtf8();
    return bytes;
}

QString displayPath(const QString& path)
{
    QString text = path;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isEscapeAt(path, i)) {
            text[i] = QChar::ReplacementCharacter;
        }
    }
    return text;
}

QByteArray make(const QString& path, Scope scope)
{
    QString absolute = path;
    if (!QDir::isAbsolutePath(absolute)) {
        absolute = QDir::currentPath() + QLatin1Char('/') + absolute;
    }
    absolute = hasEscapes(absolute) ? absolute : QFileInfo(absolute).absoluteFilePath();
    QVariantMap dict;
    dict.insert(QLatin1String(kPathKey), displayPath(absolute));
    if (hasEscapes(absolute)) {
        dict.insert(QLatin1String(kPathBytesKey), localBytes(absolute));
    }
    dict.insert(QLatin1String(kScopeKey),
        scope == Scope::Security ? QStringLiteral("security") : QStringLiteral("plain"));
    return plist::serialize(dict, plist::Format::Binary).value_or(QByteArray());
}

bool isReadableFile(const QString& path)
{
    bool found = false;
    const struct stat info = statOf(path, &found);
    return found && S_ISREG(info.st_mode) && ::access(localBytes(path).constData(), R_OK) == 0;
}

std::optional<QString> resolve(const QByteArray& data)
{
    const auto parsed = parseBookmark(data);
    if (!parsed) {
        return std::nullopt;
    }
    // Only a regular file (or a link to one): a folder, a device or a pipe is
    // nothing to upload, and reading a pipe would never end.
    bool found = false;
    if (!S_ISREG(statOf(parsed->path, &found).st_mode) || !found) {
        return std::nullopt;
    }
    return hasEscapes(parsed->path) ? aliasOf(parsed->path) : std::optional(parsed->path);
}

QByteArray withScope(const QByteArray& data, Scope scope)
{
    const auto parsed = parseBookmark(data);
    return parsed ? make(parsed->path, scope) : QByteArray();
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
    return isReadableFile(parsed->path);
}

} // namespace qv::bookmark
