#pragma once

// What the parts of the analytics queue share: the keys of its records, how
// their stamps are read, and the fold's state.

#include "analytics/AnalyticsQueue.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/SystemLog.h"

#include <QString>
#include <QVariantMap>

#include <optional>
#include <thread>

namespace qv::analyticsrecord {

inline const QString kUserIDKey = QStringLiteral("userID");
inline const QString kTraitsKey = QStringLiteral("traits");
inline const QString kEventKey = QStringLiteral("event");
inline const QString kPropertiesKey = QStringLiteral("properties");
inline const QString kTimestampKey = QStringLiteral("timestamp");
inline const QString kMessageIdKey = QStringLiteral("messageId");
// The public address and country known when the call was made.
inline const QString kIpKey = QStringLiteral("ip");
inline const QString kCountryKey = QStringLiteral("country");

// Longer stamps than any this Agent makes (or addresses and countries than
// any lookup gives) come from elsewhere.
inline constexpr qsizetype kMaxStampLength = 64;

inline QString op(const char* selector)
{
    return operationName("QAgent", selector);
}

inline std::optional<QString> userOf(const QVariantMap& record)
{
    const auto it = record.constFind(kUserIDKey);
    if (it == record.cend() || !it->isValid()) {
        return std::nullopt;
    }
    return it->toString();
}

// The record's stamp when it has a usable one; texts of another type or
// size count as missing.
inline QString stampText(const QVariantMap& record, const QString& key)
{
    const QVariant value = record.value(key);
    if (value.typeId() != QMetaType::QString) {
        return {};
    }
    const QString text = value.toString();
    return text.size() <= kMaxStampLength ? text : QString();
}

// The record's place, when it holds a usable one.
inline std::optional<SegmentPlace> placeOf(const QVariantMap& record)
{
    const auto ip = record.constFind(kIpKey);
    const auto country = record.constFind(kCountryKey);
    if (ip == record.cend() || country == record.cend() || ip->typeId() != QMetaType::QString
        || country->typeId() != QMetaType::QString || ip->toString().size() > kMaxStampLength
        || country->toString().size() > kMaxStampLength) {
        return std::nullopt;
    }
    return SegmentPlace {ip->toString(), country->toString()};
}

inline SegmentStamp stampOf(const QVariantMap& record)
{
    return {stampText(record, kTimestampKey), stampText(record, kMessageIdKey), placeOf(record)};
}

} // namespace qv::analyticsrecord

namespace qv {

// A rewrite of the events file on a thread of its own, started when the
// journal is full, while the journal it folds in waits under another name.
struct AnalyticsQueue::Fold
{
    std::thread thread;
    bool written = false;
    QString error;
};

} // namespace qv
