#include "analytics/AnalyticsQueue.h"

#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "analytics/SegmentFormat.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>
#include <thread>

namespace qv {
namespace {

const QString kUserIDKey = QStringLiteral("userID");
const QString kTraitsKey = QStringLiteral("traits");
const QString kEventKey = QStringLiteral("event");
const QString kPropertiesKey = QStringLiteral("properties");
const QString kTimestampKey = QStringLiteral("timestamp");
const QString kMessageIdKey = QStringLiteral("messageId");

// Longer stamps than any this Agent makes come from elsewhere.
constexpr qsizetype kMaxStampLength = 64;
// The longest Retry-After honoured.
constexpr qint64 kMaxRetryAfterMs = 60 * 60 * 1000;
// The journal is folded into the events file once it holds this many bytes
// (or as many records as the queue may hold); while a fold runs it may grow
// to twice that, which keeps both files within what a read takes.
constexpr qint64 kJournalFoldBytes = ownfiles::kEventsLimit / 4;
constexpr qsizetype kJournalFoldRecords = 10000;
// After a failed rewrite, the pace of the next tries when the removals have none.
constexpr int kFailedRewriteRetryMs = 500;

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

// The record's stamp when it has a usable one; texts of another type or
// size count as missing.
QString stampText(const QVariantMap& record, const QString& key)
{
    const QVariant value = record.value(key);
    if (value.typeId() != QMetaType::QString) {
        return {};
    }
    const QString text = value.toString();
    return text.size() <= kMaxStampLength ? text : QString();
}

SegmentStamp stampOf(const QVariantMap& record)
{
    return {stampText(record, kTimestampKey), stampText(record, kMessageIdKey)};
}

} // namespace

// A rewrite of the events file on a thread of its own, started when the
// journal is full, while the journal it folds in waits under another name.
struct AnalyticsQueue::Fold
{
    std::thread thread;
    bool written = false;
    QString error;
};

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
    SegmentStamp stamp = stampOf(record);
    if (!stamp.timestamp.isEmpty() && !stamp.messageId.isEmpty()) {
        return record;
    }
    const SegmentStamp now = m_env.tracker->newStamp();
    if (stamp.timestamp.isEmpty()) {
        record.insert(kTimestampKey, now.timestamp);
    }
    if (stamp.messageId.isEmpty()) {
        record.insert(kMessageIdKey, now.messageId);
    }
    return record;
}

void AnalyticsQueue::load()
{
    finishFold();
    m_events.clear();
    m_rewriteDue = false;
    m_storeBehind = false;
    m_rewriteTimer.stop();
    QList<QVariantMap> records;
    const std::optional<QVariant> contents
        = ownfiles::readPropertyList(analyticsPath(), ownfiles::kEventsLimit);
    if (contents && contents->typeId() == QMetaType::QVariantList) {
        for (const QVariant& item : contents->toList()) {
            if (item.typeId() == QMetaType::QVariantMap) {
                records.append(item.toMap());
            }
        }
    }
    // The records added since the file was last written: the journal of a
    // fold that did not end, then the journal. One that is in the file
    // already was written there by a rewrite that ended before its journal
    // could be removed.
    const qsizetype newest = m_env.maxRecords > 0 ? m_env.maxRecords : kJournalFoldRecords;
    RecordJournal folded(foldedJournalPath(), ownfiles::kEventsLimit);
    bool foldIn = false; // the journals hold records, or were damaged
    QSet<QString> stored;
    for (const QVariantMap& record : std::as_const(records)) {
        stored.insert(stampOf(record).messageId);
    }
    for (RecordJournal* journal : {&folded, m_journal.get()}) {
        const RecordJournal::Contents added = journal->read(newest);
        if (added.damaged) {
            systemLog(
                formatText(QStringLiteral("AGENT: ignoring the file %@: what follows its first %ld whole "
                                          "records is cut short or damaged"),
                    {journal->path(), qint64(journal->frames())}));
        }
        foldIn = foldIn || added.damaged || journal->frames() > 0;
        for (const QVariantMap& record : added.records) {
            const QString id = stampOf(record).messageId;
            if (id.isEmpty() || !stored.contains(id)) {
                records.append(record);
                stored.insert(id);
            }
        }
    }
    bool stampsGiven = false;
    for (const QVariantMap& record : std::as_const(records)) {
        stampsGiven = stampsGiven || stampOf(record).isEmpty();
        m_events.append({m_nextId++, stamped(record)});
    }
    const qsizetype excess = m_events.size() - m_env.maxRecords;
    if (m_env.maxRecords > 0 && excess > 0) {
        m_events.remove(0, excess);
        systemLog(formatText(
            QStringLiteral("AGENT: analytics queue holds more than %ld records, dropped the %ld oldest"),
            {qint64(m_env.maxRecords), qint64(excess)}));
    }
    // The stamps given now are the ones every later try sends; the journal
    // is folded in, so that appends start from a whole file.
    if (stampsGiven || foldIn) {
        saveAnalytics();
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

bool AnalyticsQueue::canSendDirectly() const
{
    return m_hasNetwork && !m_lookingUp && m_env.tracker->hasWriteKey();
}

void AnalyticsQueue::identifyUser(const QString& user, const QVariantMap& traits)
{
    const QVariantMap record = stamped(identifyRecord(user, traits));
    if (!canSendDirectly()) {
        append(record);
        return;
    }
    m_env.tracker->identifyUser(user, traits, directAnswerHandler(record), stampOf(record));
}

void AnalyticsQueue::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    const QVariantMap record = stamped(trackRecord(event, user, properties));
    if (!canSendDirectly()) {
        append(record);
        return;
    }
    m_env.tracker->trackEvent(event, user, properties, directAnswerHandler(record), stampOf(record));
}

std::function<void(const HttpResponse&)> AnalyticsQueue::directAnswerHandler(const QVariantMap& record)
{
    // The entry's id is taken now, so a call that is not taken joins the
    // queue in the order it was made, whichever answer comes first.
    return [self = std::weak_ptr<AnalyticsQueue*>(m_self), entry = Entry {m_nextId++, record},
               pending = answerToCome()](const HttpResponse& response) {
        const auto queue = self.lock();
        if (!queue) {
            return;
        }
        AnalyticsQueue& q = **queue;
        switch (outcomeOf(response)) {
        case Outcome::Delivered:
            return;
        case Outcome::Refused:
            systemLog(
                formatText(QStringLiteral("AGENT: the analytics service refused %@ (HTTP %ld); dropped it"),
                    {describe(entry.record), qint64(response.status)}));
            return;
        case Outcome::Retry:
            q.append(entry);
            q.noteRetryAfter(response);
            if (q.m_batchesInFlight > 0) {
                q.m_passFailed = true; // the pass's end schedules the retry
            } else {
                q.scheduleRetry();
            }
            return;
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
        systemLog(
            formatText(QStringLiteral("AGENT: analytics queue full (%ld records), dropping the oldest: %@"),
                {qint64(m_env.maxRecords), describe(m_events.first().record)}));
        m_events.removeFirst();
    }
    // Entries stay in the order of their ids, which is the order the calls
    // were made; nearly always the new one is the last.
    const auto earlier = std::find_if(
        m_events.crbegin(), m_events.crend(), [&entry](const Entry& queued) { return queued.id < entry.id; });
    const bool last = earlier == m_events.crbegin();
    m_events.insert(earlier.base(), entry);
    storeAdded(entry.record, last);
}

void AnalyticsQueue::storeAdded(const QVariantMap& record, bool last)
{
    if (m_storeBehind) {
        // A write failed: the records wait in memory for the next rewrite.
        scheduleRewrite();
        return;
    }
    const QString path = analyticsPath();
    const qsizetype foldRecords = m_env.maxRecords > 0 ? m_env.maxRecords : kJournalFoldRecords;
    if (m_journal->frames() >= foldRecords || m_journal->bytes() >= kJournalFoldBytes) {
        startFold();
    }
    // The journal holds records in the order they were added: one that goes
    // before others is written with the whole queue, and so is one that would
    // take a journal that cannot be folded past twice its size.
    if (last && m_journal->frames() < 2 * foldRecords && m_journal->bytes() < 2 * kJournalFoldBytes) {
        m_env.relayLog(formatText(QStringLiteral("AGENT: %s writing %lu analytics records to %@"),
                           {op("saveAnalytics"), quint64(m_events.size()), path}),
            true, false);
        ++m_fileWrites;
        QString error;
        if (m_journal->append(record, &error)) {
            return;
        }
        systemLog(formatText(QStringLiteral("AGENT: could not add an analytics record to %@: %@; the whole "
                                            "queue is written to %@ instead"),
            {m_journal->path(), error, path}));
    }
    // Until a rewrite succeeds, memory alone holds the record.
    m_storeBehind = true;
    saveAnalytics();
}

QString AnalyticsQueue::foldedJournalPath() const
{
    return m_journal->path() + QStringLiteral(".folded");
}

void AnalyticsQueue::startFold()
{
    // One at a time; the journal of one that failed waits for a rewrite.
    if (m_fold || QFileInfo::exists(foldedJournalPath()) || !m_journal->moveTo(foldedJournalPath())) {
        return;
    }
    const QString path = analyticsPath();
    m_env.relayLog(formatText(QStringLiteral("AGENT: %s writing %lu analytics records to %@"),
                       {op("saveAnalytics"), quint64(m_events.size()), path}),
        true, false);
    ++m_fileWrites;
    m_fold = std::make_unique<Fold>();
    m_fold->thread = std::thread(
        [fold = m_fold.get(), records = events(), path, self = std::weak_ptr<AnalyticsQueue*>(m_self)] {
            fold->written = ownfiles::writePropertyList(path, records, plist::Format::Xml, &fold->error);
            if (QCoreApplication* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    app,
                    [self] {
                        if (const auto queue = self.lock()) {
                            (*queue)->finishFold();
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
}

void AnalyticsQueue::finishFold()
{
    if (!m_fold) {
        return;
    }
    m_fold->thread.join();
    const std::unique_ptr<Fold> fold = std::move(m_fold);
    if (fold->written) {
        QFile::remove(foldedJournalPath());
        return;
    }
    systemLog(formatText(QStringLiteral("AGENT: could not write the analytics records to %@: %@"),
        {locations::analyticsPath(), fold->error}));
    // Both journals keep their records; the next rewrite folds them in.
    m_rewriteDue = true;
    if (!m_rewriteTimer.isActive()) {
        m_rewriteTimer.start(
            m_env.removalSaveIntervalMs > 0 ? m_env.removalSaveIntervalMs : kFailedRewriteRetryMs);
    }
}

void AnalyticsQueue::scheduleRewrite()
{
    m_rewriteDue = true;
    if (m_env.removalSaveIntervalMs <= 0) {
        saveAnalytics();
    } else if (!m_rewriteTimer.isActive()) {
        m_rewriteTimer.start(m_env.removalSaveIntervalMs);
    }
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
    // A fold under way ends first: its older queue must not replace this one.
    finishFold();
    m_rewriteDue = false;
    m_rewriteTimer.stop();
    const QString path = analyticsPath();
    m_env.relayLog(formatText(QStringLiteral("AGENT: %s writing %lu analytics records to %@"),
                       {op("saveAnalytics"), quint64(m_events.size()), path}),
        true, false);
    QString error;
    ++m_fileWrites;
    if (!ownfiles::writePropertyList(path, events(), plist::Format::Xml, &error)) {
        systemLog(formatText(
            QStringLiteral("AGENT: could not write the analytics records to %@: %@"), {path, error}));
        // The file and the journal keep what they held; what only memory
        // holds goes with a later rewrite.
        m_rewriteDue = true;
        if (!m_rewriteTimer.isActive()) {
            m_rewriteTimer.start(
                m_env.removalSaveIntervalMs > 0 ? m_env.removalSaveIntervalMs : kFailedRewriteRetryMs);
        }
        return;
    }
    // Everything is in the file now: the journal starts anew.
    m_journal->remove();
    QFile::remove(foldedJournalPath());
    m_storeBehind = false;
}

void AnalyticsQueue::removeRecords(const QSet<quint64>& ids)
{
    const qsizetype removed
        = m_events.removeIf([&ids](const Entry& entry) { return ids.contains(entry.id); });
    if (removed == 0) {
        return;
    }
    scheduleRewrite();
}

QByteArray AnalyticsQueue::messageFor(const QVariantMap& record) const
{
    const SegmentStamp stamp = stampOf(record);
    if (isIdentifyRecord(record)) {
        return m_env.tracker->batchMessage(
            record.value(kUserIDKey).toString(), record.value(kTraitsKey).toMap(), stamp);
    }
    return m_env.tracker->batchMessage(
        record.value(kEventKey).toString(), userOf(record), record.value(kPropertiesKey).toMap(), stamp);
}

void AnalyticsQueue::sendAnalytics()
{
    if (!m_hasNetwork) {
        return;
    }
    m_env.relayLog(formatText(QStringLiteral("AGENT: %s self.events.count %lu"),
                       {op("sendAnalytics"), quint64(m_events.size())}),
        true, false);
    // The lookup's end starts the pass; without a key nothing goes out.
    if (m_lookingUp || !m_env.tracker->hasWriteKey() || m_events.isEmpty()) {
        return;
    }
    if (m_batchesInFlight > 0) {
        m_passAgain = true;
        return;
    }
    m_retryTimer.stop();
    m_passFailed = false;

    QList<std::shared_ptr<const Batch>> batches;
    auto batch = std::make_shared<Batch>();
    qsizetype batchBytes = 0;
    QSet<quint64> tooLarge;
    quint64 index = 0;
    for (const Entry& entry : std::as_const(m_events)) {
        if (isIdentifyRecord(entry.record)) {
            m_env.relayLog(formatText(QStringLiteral("AGENT: %s sending identify %@ idx %lu"),
                               {op("sendAnalytics"), entry.record.value(kTraitsKey), index}),
                true, false);
        }
        ++index;
        QByteArray message = messageFor(entry.record);
        if (message.size() > segment::kMaxMessageBytes) {
            systemLog(formatText(
                QStringLiteral("AGENT: analytics record %@ is larger than the service takes (%ld bytes); "
                               "dropped it"),
                {describe(entry.record), qint64(message.size())}));
            tooLarge.insert(entry.id);
            continue;
        }
        const qsizetype grown = segment::batchBodySize(batchBytes + message.size(), batch->ids.size() + 1);
        if (!batch->ids.isEmpty() && grown > segment::kMaxBatchBytes) {
            batches.append(std::exchange(batch, std::make_shared<Batch>()));
            batchBytes = 0;
        }
        batchBytes += message.size();
        batch->ids.append(entry.id);
        batch->messages.append(std::move(message));
    }
    if (!batch->ids.isEmpty()) {
        batches.append(batch);
    }
    if (!tooLarge.isEmpty()) {
        removeRecords(tooLarge);
    }
    for (const auto& next : batches) {
        if (!sendBatch(next)) {
            break; // disabled: the records wait for a later pass
        }
    }
}

bool AnalyticsQueue::sendBatch(std::shared_ptr<const Batch> batch)
{
    const QByteArray body = segment::batchBody(batch->messages);
    const bool sent = m_env.tracker->sendBatch(
        body, [self = std::weak_ptr<AnalyticsQueue*>(m_self), batch](const HttpResponse& response) {
            if (const auto queue = self.lock()) {
                (*queue)->batchAnswered(*batch, response);
            }
        });
    if (sent) {
        ++m_batchesInFlight;
    }
    return sent;
}

void AnalyticsQueue::batchAnswered(const Batch& batch, const HttpResponse& response)
{
    m_env.relayLog(formatText(QStringLiteral("AGENT: sendAnalytics response %@ error %@"),
                       {describeResponse(response), describeError(response)}),
        true, false);
    switch (outcomeOf(response)) {
    case Outcome::Delivered:
        removeRecords(QSet<quint64>(batch.ids.cbegin(), batch.ids.cend()));
        m_backoffMs = m_env.retryInitialMs;
        break;
    case Outcome::Refused:
        if (batch.ids.size() == 1) {
            dropRefused(batch.ids.first(), QStringLiteral("HTTP %1").arg(response.status));
            break;
        }
        // Which of them? Each half goes again, down to the record refused.
        for (const auto& [from, count] : {std::pair {qsizetype(0), batch.ids.size() / 2},
                 std::pair {batch.ids.size() / 2, batch.ids.size() - batch.ids.size() / 2}}) {
            auto half = std::make_shared<Batch>();
            half->ids = batch.ids.mid(from, count);
            half->messages = batch.messages.mid(from, count);
            sendBatch(half);
        }
        break;
    case Outcome::Retry:
        m_env.relayLog(formatText(QStringLiteral("AGENT: sendAnalytics Error sending %lu records"),
                           {quint64(batch.ids.size())}),
            true, false);
        m_passFailed = true;
        noteRetryAfter(response);
        break;
    }
    if (--m_batchesInFlight == 0) {
        passEnded();
    }
}

void AnalyticsQueue::dropRefused(quint64 id, const QString& why)
{
    const auto it = std::find_if(
        m_events.cbegin(), m_events.cend(), [id](const Entry& entry) { return entry.id == id; });
    if (it == m_events.cend()) {
        return;
    }
    systemLog(formatText(QStringLiteral("AGENT: the analytics service refused %@ (%@); dropped it"),
        {describe(it->record), why}));
    removeRecords({id});
}

void AnalyticsQueue::passEnded()
{
    if (m_rewriteDue) {
        saveAnalytics();
    }
    if (m_passAgain) {
        m_passAgain = false;
        sendAnalytics();
    } else if (m_passFailed) {
        scheduleRetry();
    }
}

void AnalyticsQueue::noteRetryAfter(const HttpResponse& response)
{
    if (response.status != 429 && response.status != 503) {
        return;
    }
    const std::optional<qint64> wait = segment::retryAfterMs(
        response.header("Retry-After"), QDateTime::currentDateTimeUtc(), kMaxRetryAfterMs);
    if (wait && (!m_retryAfterMs || *wait > *m_retryAfterMs)) {
        m_retryAfterMs = wait;
    }
}

void AnalyticsQueue::scheduleRetry()
{
    if (m_events.isEmpty()) {
        m_retryAfterMs.reset();
        return;
    }
    // Half the wait, and a random part of the other half: clients that failed
    // together do not come back together.
    const qint64 half = m_backoffMs / 2;
    qint64 delay = half + qint64(QRandomGenerator::global()->bounded(quint64(m_backoffMs - half) + 1));
    delay = std::max(delay, std::exchange(m_retryAfterMs, std::nullopt).value_or(0));
    if (m_retryTimer.isActive() && m_retryTimer.remainingTime() >= delay) {
        return; // a retry is already due no sooner than asked
    }
    m_retryTimer.start(int(std::min<qint64>(delay, std::numeric_limits<int>::max())));
    m_backoffMs = int(std::min<qint64>(qint64(m_backoffMs) * 2, m_env.retryMaxMs));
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
            // A change to reachable starts a pass at once, whatever a retry waits for.
            q.m_backoffMs = q.m_env.retryInitialMs;
            if (!q.m_events.isEmpty()) {
                q.sendAnalytics();
            }
        });
}

} // namespace qv
