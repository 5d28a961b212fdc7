#include "helpers/StatusTexts.h"

#include "foundation/Localization.h"

#include <QStringList>

#include <cmath>

namespace qv::status {

QString storageStringFromUsedBytes(qint64 used, qint64 storageLimit)
{
    if (used == kStorageNotAvailable || storageLimit == kStorageNotAvailable) {
        return localized("Unknown used storage");
    }
    qint64 percentage = 0;
    if (storageLimit > 0) {
        // The share is divided in single precision on purpose: the figures
        // shown to the user and sent to the main app have always been computed
        // this way (7 GiB of 10 GiB reads 69%).
        const float share = static_cast<float>(used) / static_cast<float>(storageLimit);
        const double percent = static_cast<double>(share) * 100.0;
        constexpr double kLimit = 9.2e18; // inside qint64, so the conversion below is defined
        percentage = percent >= kLimit ? std::numeric_limits<qint64>::max()
            : percent <= -kLimit       ? std::numeric_limits<qint64>::min()
                                       : static_cast<qint64>(percent);
    }
    const auto gigabytes = static_cast<qint64>(static_cast<quint64>(storageLimit) >> 30);
    return localizedFormat("%ld%% of %ldGB used", {percentage, gigabytes});
}

QString storageString(qint64 storageUsage, qint64 storageLimit)
{
    return storageStringFromUsedBytes(storageUsage, storageLimit);
}

QString uploadTimeLeftString(quint64 uploadTimeLeft)
{
    if (uploadTimeLeft < 120) {
        return localized("1 minute left");
    }
    if (uploadTimeLeft < 3600) {
        return localizedFormat("%d minutes left", {static_cast<qint64>(uploadTimeLeft / 60)});
    }
    const float hours = std::round(static_cast<float>(uploadTimeLeft) / 3600.0f);
    const auto count = static_cast<qint64>(hours); // at most about 5.1e15
    if (count == 1) {
        return localizedFormat("%d hour left", {count});
    }
    return localizedFormat("%d hours left", {count});
}

QString abbreviatedSpanString(const QDateTime& from, const QDateTime& to, const QTimeZone& timeZone)
{
    if (to < from) {
        return localizedFormat("-%@", {abbreviatedSpanString(to, from, timeZone)});
    }
    const QDateTime start = from.toTimeZone(timeZone);
    const QDateTime end = to.toTimeZone(timeZone);
    // Whole calendar days first, then the hours and minutes of what is left.
    qint64 days = start.daysTo(end);
    while (days > 0 && start.addDays(days) > end) {
        --days;
    }
    const qint64 rest = start.addDays(days).secsTo(end);
    const qint64 hours = rest / 3600;
    const qint64 minutes = rest % 3600 / 60;

    QStringList parts;
    if (days > 0) {
        parts << localizedFormat("%ldd", {days});
    }
    if (hours > 0) {
        parts << localizedFormat("%ldh", {hours});
    }
    if (minutes > 0 || parts.isEmpty()) {
        parts << localizedFormat("%ldm", {minutes});
    }
    return parts.join(QLatin1Char(' '));
}

QString nextMeetingTimeStringFromNow(
    const QVariant& startDate, const QDateTime& now, const QTimeZone& timeZone)
{
    if (startDate.typeId() != QMetaType::QDateTime || !now.isValid()) {
        return {};
    }
    const QDateTime start = startDate.toDateTime();
    if (!start.isValid()) {
        return {};
    }
    const QDate today = now.toTimeZone(timeZone).date();
    if (start.toTimeZone(timeZone).date() == today.addDays(1)) {
        return localized("Tomorrow");
    }
    return abbreviatedSpanString(now, start, timeZone);
}

} // namespace qv::status
