#include "analytics/AnalyticsQueue.h"

#include "analytics/AnalyticsRecord.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "analytics/SegmentFormat.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"

#include <QFileInfo>

#include <algorithm>

namespace qv {

using namespace analyticsrecord;

AnalyticsQueue::AnalyticsQueue(Environment environment)
    : m_env(std::move(environment))
    , m_journal(std::make_unique<RecordJournal>(
          locations::analyticsPath() + QStringLiteral(".journal"), ownfiles::kEventsLimit))
    , m_self(std::make_shared<AnalyticsQueue*>(this))
{
    Q_ASSERT(m_env.tracker && m_env.publicAddress);
    m_env.retryInitialMs = std::max(1, m_env.retryInitialMs);
    m_env.retryMaxMs = std::max(m_env.retryInitialMs, m_env.retryMaxMs);
    m_backoffMs = m_env.retryInitialMs;
    m_rewriteTimer.setSingleShot(true);
    QObject::connect(&m_rewriteTimer, &QTimer::timeout, [this] {
        if (m_rewriteDue) {
            saveAnalytics();
        }
    });
    m_retryTimer.setSingleShot(true);
    // A Retry-After is a lower bound: never early, as a coarse timer may be.
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_retryTimer, &QTimer::timeout, [this] { sendAnalytics(); });
    m_flushTimer.setSingleShot(true);
    QObject::connect(&m_flushTimer, &QTimer::timeout, [this] { sendAnalytics(); });
    if (!m_env.tracker->hasWriteKey()) {
        systemLog(QStringLiteral("AGENT: analytics.write_key is not set: analytics calls are kept in the "
                                 "events file and sent once a key is set"));
    }
}

AnalyticsQueue::~AnalyticsQueue()
{
    m_self.reset();
    if (m_lookingUp && m_env.lookup) {
        m_env.lookup->cancel();
    }
    finishFold();
    // An orderly end leaves the whole queue in the events file alone.
    if (m_rewriteDue || m_storeBehind || m_journal->frames() > 0 || QFileInfo::exists(foldedJournalPath())) {
        saveAnalytics();
    }
}

QVariantMap AnalyticsQueue::identifyRecord(const QString& user, const QVariantMap& traits)
{
    return {{kUserIDKey, user}, {kTraitsKey, traits}};
}

QVariantMap AnalyticsQueue::trackRecord(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    QVariantMap record {{kEventKey, event}, {kPropertiesKey, properties}};
    if (user) {
        record.insert(kUserIDKey, *user);
    }
    return record;
}

bool AnalyticsQueue::isIdentifyRecord(const QVariantMap& record)
{
    return record.contains(kTraitsKey);
}

QString AnalyticsQueue::describe(const QVariantMap& record)
{
    // Kind and event name only: traits and properties stay out of the log.
    return isIdentifyRecord(record) ? QStringLiteral("identify")
                                    : QStringLiteral("track \"%1\"").arg(record.value(kEventKey).toString());
}

AnalyticsQueue::Outcome AnalyticsQueue::outcomeOf(const HttpResponse& response)
{
    if (response.status > 0 && response.status < 400) {
        return Outcome::Delivered;
    }
    // Invalid or too large: the service will never take it.
    if (response.status == 400 || response.status == 413) {
        return Outcome::Refused;
    }
    // No answer at all (no network, refused, a time-out), 429, 5xx, ...
    return Outcome::Retry;
}

QVariantMap AnalyticsQueue::stamped(QVariantMap record) const
{
    const SegmentStamp stamp = stampOf(record);
    if (stamp.timestamp.isEmpty() || stamp.messageId.isEmpty()) {
        const SegmentStamp now = m_env.tracker->newStamp();
        if (stamp.timestamp.isEmpty()) {
            record.insert(kTimestampKey, now.timestamp);
        }
        if (stamp.messageId.isEmpty()) {
            record.insert(kMessageIdKey, now.messageId);
        }
    }
    if (!stamp.place) {
        placed(record);
    }
    return record;
}

bool AnalyticsQueue::placed(QVariantMap& record) const
{
    // Known once a lookup has found the address; until then the call takes
    // the first one found after it.
    const PublicAddress& address = *m_env.publicAddress;
    if (address.ipAddress.isEmpty()) {
        return false;
    }
    record.insert(kIpKey, address.ipAddress);
    record.insert(kCountryKey, address.country);
    return true;
}

void AnalyticsQueue::placeFound()
{
    bool changed = false;
    for (Entry& entry : m_events) {
        if (!placeOf(entry.record)) {
            changed = placed(entry.record) || changed;
        }
    }
    if (changed) {
        scheduleRewrite();
    }
}

QVariantList AnalyticsQueue::events() const
{
    QVariantList list;
    list.reserve(m_events.size());
    for (const Entry& entry : m_events) {
        list.append(entry.record);
    }
    return list;
}

bool AnalyticsQueue::canSendNow() const
{
    return m_hasNetwork && !m_lookingUp && m_env.tracker->hasWriteKey();
}

void AnalyticsQueue::identifyUser(const QString& user, const QVariantMap& traits)
{
    take(identifyRecord(user, traits));
}

void AnalyticsQueue::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    take(trackRecord(event, user, properties));
}

void AnalyticsQueue::take(const QVariantMap& call)
{
    // The opt-out counts when the call is made: such a call is never kept.
    if (m_env.tracker->isDisabled()) {
        systemLog(
            QStringLiteral("AGENT: analytics are turned off (disableAnalytics): dropped %1 call")
                .arg(isIdentifyRecord(call) ? QStringLiteral("an identify") : QStringLiteral("a track")));
        return;
    }
    const QVariantMap record = stamped(call);
    const qsizetype bytes = messageFor(record).size();
    if (bytes > segment::kMaxMessageBytes) {
        systemLog(formatText(
            QStringLiteral(
                "AGENT: analytics call %@ is larger than the service takes (%ld bytes); dropped it"),
            {describe(record), qint64(bytes)}));
        return;
    }
    append(record);
    if (!canSendNow() || m_retryTimer.isActive()) {
        return; // the change to reachable, or the retry, sends it
    }
    // Online calls go in batches: at once when enough wait, else soon after the first.
    if (++m_waiting >= m_env.flushAtCalls) {
        m_flushTimer.start(0);
    } else if (!m_flushTimer.isActive()) {
        m_flushTimer.start(m_env.flushIntervalMs);
    }
}

void AnalyticsQueue::networkStateChanged()
{
    const bool reachable = m_env.isReachable ? m_env.isReachable() : false;
    m_env.relayLog(
        formatText(QStringLiteral("AGENT: %s reachable %d"), {op("networkStateChanged:"), reachable ? 1 : 0}),
        false, false);
    if (reachable == m_hasNetwork) {
        return;
    }
    m_hasNetwork = reachable;
    if (!m_hasNetwork) {
        return;
    }
    lookUpThenSend();
}

void AnalyticsQueue::writeKeyArrived()
{
    if (m_hasNetwork && !m_lookingUp && m_env.tracker->hasWriteKey()) {
        lookUpThenSend();
    }
}

void AnalyticsQueue::lookUpThenSend()
{
    // The lookups serve only what is sent: without a key, none either.
    if (!m_env.lookup || !m_env.tracker->hasWriteKey()) {
        if (!m_events.isEmpty()) {
            sendAnalytics();
        }
        return;
    }
    m_lookingUp = true;
    m_env.lookup->lookUp(
        [self = std::weak_ptr<AnalyticsQueue*>(m_self)](const QString& ipAddress, const QString& country) {
            const auto queue = self.lock();
            if (!queue) {
                return;
            }
            AnalyticsQueue& q = **queue;
            q.m_lookingUp = false;
            q.m_env.publicAddress->ipAddress = ipAddress;
            q.m_env.publicAddress->country = country;
            q.placeFound();
            // A change to reachable starts a pass at once, whatever a retry waits for.
            q.m_backoffMs = q.m_env.retryInitialMs;
            if (!q.m_events.isEmpty()) {
                q.sendAnalytics();
            }
        });
}

} // namespace qv
