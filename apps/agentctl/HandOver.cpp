#include "HandOver.h"

#include "AppLinkClient.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace qv::agentctl {
namespace {

QVariant idValue(const QString& text)
{
    bool isNumber = false;
    const qint64 number = text.toLongLong(&isNumber);
    return isNumber ? QVariant(number) : QVariant(text);
}

// "ID=FILE[,name=VALUE]..." -> ID, FILE and the named values; none when malformed.
struct ItemOption
{
    QString id;
    QString file;
    QHash<QString, QString> named;
};
std::optional<ItemOption> parseItemOption(const QString& text)
{
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (equals <= 0) {
        return std::nullopt;
    }
    ItemOption option;
    option.id = text.left(equals);
    const QStringList parts = text.mid(equals + 1).split(QLatin1Char(','));
    option.file = parts.value(0);
    if (option.file.isEmpty()) {
        return std::nullopt;
    }
    for (const QString& part : parts.mid(1)) {
        const qsizetype at = part.indexOf(QLatin1Char('='));
        if (at <= 0) {
            return std::nullopt;
        }
        option.named.insert(part.left(at), part.mid(at + 1));
    }
    return option;
}

std::optional<QByteArray> readWhole(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace

std::optional<HandOverProblem> addFiles(HandOver& handOver, const QStringList& files)
{
    for (const QString& file : files) {
        if (!bookmark::isReadableFile(file)) {
            return HandOverProblem {
                false, QStringLiteral("%1 is no readable file").arg(bookmark::displayPath(file))};
        }
        const QByteArray made = AppLinkClient::makeBookmark(file);
        // The path the Agent reports the file by: its own, or for one whose
        // bytes are not UTF-8 the alias the bookmark resolves to.
        const auto resolved = bookmark::resolve(made);
        if (!resolved) {
            return HandOverProblem {
                false, QStringLiteral("%1 is no readable file").arg(bookmark::displayPath(file))};
        }
        handOver.items.push_back({Item::Kind::File, bookmark::displayPath(file), *resolved, {}, {}, {}});
        handOver.content << QVariantMap {{QAgentUploadSourceBookmarkKey, made}};
    }
    return std::nullopt;
}

std::optional<HandOverProblem> addScreenNotes(HandOver& handOver, const QStringList& notes)
{
    QString error;
    for (const QString& text : notes) {
        const auto option = parseItemOption(text);
        if (!option || (option->named.size() > 1)
            || (option->named.size() == 1 && !option->named.contains(QStringLiteral("thumb")))) {
            return HandOverProblem {true, QStringLiteral("--screen-note takes ID=FILE[,thumb=FILE]")};
        }
        const bool hasThumb = option->named.contains(QStringLiteral("thumb"));
        const auto data = readWhole(option->file, &error);
        std::optional<QByteArray> thumb;
        if (data && hasThumb) {
            thumb = readWhole(option->named.value(QStringLiteral("thumb")), &error);
        }
        if (!data || (hasThumb && !thumb)) {
            return HandOverProblem {false, error};
        }
        Item item {Item::Kind::ScreenNote, QStringLiteral("screen note %1").arg(option->id), {},
            idValue(option->id), *data, thumb.value_or(QByteArray())};
        QVariantMap entry {
            {QAgentUploadSourceScreenNoteIDKey, item.id}, {QAgentUploadSourceScreenNoteDataKey, item.data}};
        if (thumb) {
            entry.insert(QAgentUploadSourceScreenNoteThumbDataKey, *thumb);
        }
        handOver.content << entry;
        handOver.items.push_back(item);
    }
    return std::nullopt;
}

std::optional<HandOverProblem> addLogos(HandOver& handOver, const QStringList& logos)
{
    QString error;
    for (const QString& text : logos) {
        const auto option = parseItemOption(text);
        if (!option || (option->named.size() > 1)
            || (option->named.size() == 1 && !option->named.contains(QStringLiteral("path")))) {
            return HandOverProblem {true, QStringLiteral("--logo takes ID=FILE[,path=TEXT]")};
        }
        const auto data = readWhole(option->file, &error);
        if (!data) {
            return HandOverProblem {false, error};
        }
        Item item {
            Item::Kind::Logo, QStringLiteral("logo %1").arg(option->id), {}, idValue(option->id), *data, {}};
        QVariantMap entry {
            {QAgentUploadSourceLogoIDKey, item.id}, {QAgentUploadSourceLogoDataKey, item.data}};
        entry.insert(QAgentUploadSourcePathKey,
            option->named.value(QStringLiteral("path"), QFileInfo(option->file).absoluteFilePath()));
        handOver.content << entry;
        handOver.items.push_back(item);
    }
    return std::nullopt;
}

} // namespace qv::agentctl
