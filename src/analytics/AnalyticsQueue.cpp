#include "analytics/AnalyticsQueue.h"

#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/Locations.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace qv {
namespace {

const QString kUserIDKey = QStringLiteral("userID");
const QString kTraitsKey = QStringLiteral("traits");
const QString kEventKey = QStringLiteral("event");
const QString kPropertiesKey = QStringLiteral("properties");

QString op(const char* selector)
{
    return operationName("QAgent", selector);
}

QVariant describeResponse(const HttpResponse& response)
{
    if (response.status == 0) {
        return {};
    }
    return QStringLiteral("HTTP %1 from %2").arg(response.status).arg(response.url.toString());
}

QVariant describeError(const HttpResponse& response)
{
    return response.errorText.isEmpty() ? QVariant() : QVariant(response.errorText);
}

std::optional<QString> userOf(const QVariantMap& record)
{
    const auto it = record.constFind(kUserIDKey);
    if (it == record.cend() || !it->isValid()) {
        return std::nullopt;
    }
    return it->toString();
}

} // namespace

AnalyticsQueue::AnalyticsQueue(Environment environment)
    : m_env(std::move(environment))
    , m_self(std::make_shared<AnalyticsQueue*>(this))
{
    Q_ASSERT(m_env.tracker && m_env.publicAddress);
    m_removalSaveTimer.setSingleShot(true);
    QObject::connect(&m_removalSaveTimer, &QTimer::timeout, [this] {
        if (m_removalsUnsaved) {
            flushRemovals();
        }
    });
}

AnalyticsQueue::~AnalyticsQueue()
{
    m_self.reset();
    if (m_removalsUnsaved) {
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

bool AnalyticsQueue::delivered(const HttpResponse& response)
{
    // No answer at all (no network, refused, a time-out) is no delivery.
    return response.status > 0 && response.status < 400;
}

void AnalyticsQueue::load()
{
    m_events.clear();
    const std::optional<QVariant> contents = plist::readFile(analyticsPath());
    if (!contents || contents->typeId() != QMetaType::QVariantList) {
        return;
    }
    for (const QVariant& item : contents->toList()) {
        if (item.typeId() == QMetaType::QVariantMap) {
            m_events.append({m_nextId++, item.toMap()});
        }
    }
    const qsizetype excess = m_events.size() - m_env.maxRecords;
    if (m_env.maxRecords > 0 && excess > 0) {
        m_events.remove(0, excess);
        systemLog(formatText(
            QStringLiteral("AGENT: analytics queue holds more than %ld records, dropped the %ld oldest"),
            {qint64(m_env.maxRecords), qint64(excess)}));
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

void AnalyticsQueue::identifyUser(const QString& user, const QVariantMap& traits)
{
    const QVariantMap record = identifyRecord(user, traits);
    if (!m_hasNetwork) {
        append(record);
        return;
    }
    m_env.tracker->identifyUser(user, traits, queueUnlessDelivered(record));
}

void AnalyticsQueue::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    const QVariantMap record = trackRecord(event, user, properties);
    if (!m_hasNetwork) {
        append(record);
        return;
    }
    m_env.tracker->trackEvent(event, user, properties, queueUnlessDelivered(record));
}

std::function<void(const HttpResponse&)> AnalyticsQueue::queueUnlessDelivered(const QVariantMap& record)
{
    // The entry's id is taken now, so a call that is not taken joins the
    // queue in the order it was made, whichever answer comes first.
    return [self = std::weak_ptr<AnalyticsQueue*>(m_self), entry = Entry {m_nextId++, record},
               pending = answerToCome()](const HttpResponse& response) {
        if (const auto queue = self.lock(); queue && !delivered(response)) {
            (*queue)->append(entry);
        }
    };
}

std::shared_ptr<void> AnalyticsQueue::answerToCome()
{
    // Counted until the handler holding it is gone: answered, or dropped
    // unanswered (a disabled tracker sends nothing).
    ++m_pendingAnswers;
    return std::shared_ptr<void>(nullptr, [self = std::weak_ptr<AnalyticsQueue*>(m_self)](void*) {
        if (const auto queue = self.lock()) {
            --(*queue)->m_pendingAnswers;
        }
    });
}

void AnalyticsQueue::append(const QVariantMap& record)
{
    append(Entry {m_nextId++, record});
}

void AnalyticsQueue::append(const Entry& entry)
{
    if (m_env.maxRecords > 0 && m_events.size() >= m_env.maxRecords) {
        const QVariantMap& oldest = m_events.first().record;
        const QString what = isIdentifyRecord(oldest)
            ? QStringLiteral("identify")
            : QStringLiteral("track ") + oldest.value(kEventKey).toString();
        systemLog(
            formatText(QStringLiteral("AGENT: analytics queue full (%ld records), dropping the oldest: %@"),
                {qint64(m_env.maxRecords), what}));
        m_events.removeFirst();
    }
    // Entries stay in the order of their ids, which is the order the calls were made.
    const auto later = std::find_if(
        m_events.cbegin(), m_events.cend(), [&entry](const Entry& queued) { return queued.id > entry.id; });
    m_events.insert(later, entry);
    saveAnalytics();
}

QString AnalyticsQueue::analyticsPath() const
{
    const QString path = locations::analyticsPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        m_env.relayLog(QStringLiteral("Could not create the folder \"%1\".").arg(folder), false, true);
    }
    return path;
}

void AnalyticsQueue::saveAnalytics()
{
    m_removalsUnsaved = false;
    const QString path = analyticsPath();
    m_env.relayLog(formatText(QStringLiteral("AGENT: %s writing %lu analytics records to %@"),
                       {op("saveAnalytics"), quint64(m_events.size()), path}),
        true, false);
    QString error;
    ++m_fileWrites;
    if (!plist::writeFileAtomically(path, events(), plist::Format::Xml, &error)) {
        systemLog(formatText(
            QStringLiteral("AGENT: could not write the analytics records to %@: %@"), {path, error}));
    }
}

void AnalyticsQueue::removeDelivered(quint64 id)
{
    for (qsizetype i = 0; i < m_events.size(); ++i) {
        if (m_events.at(i).id == id) {
            m_events.remove(i);
            if (m_env.removalSaveIntervalMs <= 0) {
                saveAnalytics();
            } else if (m_removalSaveTimer.isActive()) {
                m_removalsUnsaved = true;
            } else {
                flushRemovals();
            }
            return;
        }
    }
}

void AnalyticsQueue::flushRemovals()
{
    saveAnalytics();
    if (m_env.removalSaveIntervalMs > 0) {
        m_removalSaveTimer.start(m_env.removalSaveIntervalMs);
    }
}

void AnalyticsQueue::passAnswerArrived(qsizetype& remaining)
{
    if (--remaining == 0 && m_removalsUnsaved) {
        saveAnalytics();
    }
}

void AnalyticsQueue::sendAnalytics()
{
    if (!m_hasNetwork) {
        return;
    }
    m_env.relayLog(formatText(QStringLiteral("AGENT: %s self.events.count %lu"),
                       {op("sendAnalytics"), quint64(m_events.size())}),
        true, false);
    const QList<Entry> pass = m_events;
    std::weak_ptr<AnalyticsQueue*> self = m_self;
    const RelayLog relayLog = m_env.relayLog;
    // The answers still to come in this pass; the last one writes what is left.
    const auto remaining = std::make_shared<qsizetype>(pass.size());
    quint64 index = 0;
    for (const Entry& entry : pass) {
        const quint64 id = entry.id;
        const std::shared_ptr<void> pending = answerToCome();
        const QVariantMap& record = entry.record;
        if (isIdentifyRecord(record)) {
            relayLog(formatText(QStringLiteral("AGENT: %s sending identify %@ idx %lu"),
                         {op("sendAnalytics"), record.value(kTraitsKey), index}),
                true, false);
            m_env.tracker->identifyUser(record.value(kUserIDKey).toString(), record.value(kTraitsKey).toMap(),
                [self, id, relayLog, remaining, pending](const HttpResponse& response) {
                    const auto queue = self.lock();
                    if (!queue) {
                        return;
                    }
                    relayLog(formatText(QStringLiteral("AGENT: sendAnalytics response %@ error %@"),
                                 {describeResponse(response), describeError(response)}),
                        true, false);
                    if (delivered(response)) {
                        (*queue)->removeDelivered(id);
                    } else {
                        relayLog(QStringLiteral("AGENT: sendAnalytics Error sending identify"), true, false);
                    }
                    (*queue)->passAnswerArrived(*remaining);
                });
        } else {
            m_env.tracker->trackEvent(record.value(kEventKey).toString(), userOf(record),
                record.value(kPropertiesKey).toMap(),
                [self, id, remaining, pending](const HttpResponse& response) {
                    const auto queue = self.lock();
                    if (!queue) {
                        return;
                    }
                    if (delivered(response)) {
                        (*queue)->removeDelivered(id);
                    }
                    (*queue)->passAnswerArrived(*remaining);
                });
        }
        ++index;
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
    if (m_env.lookup) {
        m_env.publicAddress->ipAddress = m_env.lookup->retrieveIPAddress();
        m_env.publicAddress->country = m_env.lookup->retrieveCountry(m_env.publicAddress->ipAddress);
    }
    if (!m_events.isEmpty()) {
        sendAnalytics();
    }
}

} // namespace qv
