#include "Records.h"

#include "wire/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace qv::agentctl {
namespace {

bool isDateKey(const QString& key)
{
    return key == QLatin1String("date") || key.endsWith(QLatin1String("Date"));
}

// Turns the ISO 8601 texts of date keys into dates, throughout a JSON value.
bool convertDates(QVariant& value, const QString& where, QString* error)
{
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!convertDates(list[i], QStringLiteral("%1[%2]").arg(where).arg(i), error)) {
                return false;
            }
        }
        value = list;
    } else if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString place = QStringLiteral("%1.%2").arg(where, it.key());
            if (isDateKey(it.key()) && it.value().typeId() == QMetaType::QString) {
                const QDateTime date = QDateTime::fromString(it.value().toString(), Qt::ISODateWithMs);
                if (!date.isValid()) {
                    *error = QStringLiteral("%1 is \"%2\", no ISO 8601 date-time")
                                 .arg(place, it.value().toString());
                    return false;
                }
                it.value() = date.toUTC();
            } else if (!convertDates(it.value(), place, error)) {
                return false;
            }
        }
        value = map;
    }
    return true;
}

} // namespace

std::optional<QVariantList> readRecords(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    QVariant root;
    if (bytes.trimmed().startsWith('[') || bytes.trimmed().startsWith('{')) {
        QJsonParseError parseError {};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            *error = QStringLiteral("%1 is no JSON: %2").arg(path, parseError.errorString());
            return std::nullopt;
        }
        root = document.toVariant();
        if (!convertDates(root, QStringLiteral("records"), error)) {
            return std::nullopt;
        }
    } else {
        const auto parsed = plist::parse(bytes);
        if (!parsed) {
            *error = QStringLiteral("%1 is neither JSON nor a property list").arg(path);
            return std::nullopt;
        }
        root = *parsed;
    }
    if (root.typeId() != QMetaType::QVariantList) {
        *error = QStringLiteral("%1 holds no list of records").arg(path);
        return std::nullopt;
    }
    const QVariantList records = root.toList();
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (records[i].typeId() != QMetaType::QVariantMap) {
            *error = QStringLiteral("%1: item %2 is no record (dictionary)").arg(path).arg(i);
            return std::nullopt;
        }
    }
    return records;
}

} // namespace qv::agentctl
