/*
 * Turns the queued records into messages, groups these into batches within the size limits and
 * hands the batches to the tracker. Answers arrive later in batchAnswered: delivered records leave
 * the queue, a refused batch is split until the refused record stands alone, and failed ones stay
 * queued. m_batchesInFlight ties this together: while it is above zero a new pass is only noted,
 * and the answer that brings it to zero runs passEnded, which starts the noted pass or schedules a
 * retry. Batches refer to entries by id, because the queue can change between sending and answer.
 */
#include "analytics/AnalyticsQueue.h"
#include "analytics/AnalyticsRecord.h"
#include "analytics/QSegmentTracker.h"
#include "analytics/SegmentFormat.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>

// The pass: the queue sent in batches, the answers, the retries.
namespace qv {

using namespace analyticsrecord;

namespace {

// The longest Retry-After honoured.
constexpr qint64 kMaxRetryAfterMs = 60 * 60 * 1000;

QVariant describeResponse(const HttpResponse& response)
{
    // With no status to show, the log gets an invalid QVariant instead of a made-up "HTTP 0".
    if (response.status == 0) {
        return {};
    }
    return QStringLiteral("HTTP %1 from %2").arg(response.status).arg(response.url.toString());
}

QVariant describeError(const HttpResponse& response)
{
    return response.errorText.isEmpty() ? QVariant() : QVariant(response.errorText);
}

} // namespace

// The stamp is read from the record, not made here, so a retry carries the same timestamp and
// message id as the first try. A missing user becomes an empty string for an identify record, but
// stays distinct from an empty one for an event, as userOf returns nullopt.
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
    // Records of the running pass are still in m_events until answered, so a second pass now would
    // send them twice. passEnded picks the flag up.
    if (m_batchesInFlight > 0) {
        m_passAgain = true;
        return;
    }
    m_retryTimer.stop();
    m_flushTimer.stop();
    m_waiting = 0;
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
            // Only noted here: removing the entry now would change m_events under the loop that
            // walks it.
            tooLarge.insert(entry.id);
            continue;
        }
        // The body size as it would be with this message added. A message that would go over the
        // limit closes the current batch and opens the next; an empty batch takes its first
        // message without this check.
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
    // The handler holds the batch, so its ids outlive this call, and only a weak pointer to the
    // queue, so an answer that comes after the queue is gone does nothing.
    const bool sent = m_env.tracker->sendBatch(batch->messages,
        [self = std::weak_ptr<AnalyticsQueue*>(m_self), batch](const HttpResponse& response) {
            if (const auto queue = self.lock()) {
                (*queue)->batchAnswered(*batch, response);
            }
        });
    if (sent) {
        // Counted once the tracker has taken the batch; the matching decrement is in
        // batchAnswered, so the handler must not run before sendBatch returns.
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
        // Only a flag, so that several failed batches lead to one retry for the pass.
        m_passFailed = true;
        noteRetryAfter(response);
        break;
    }
    // Must come after the halves are sent: with one batch in flight, two halves make it 3, then 2
    // here, and the pass goes on until both are answered.
    if (--m_batchesInFlight == 0) {
        passEnded();
    }
}

void AnalyticsQueue::dropRefused(quint64 id, const QString& why)
{
    const auto it = std::find_if(
        m_events.cbegin(), m_events.cend(), [id](const Entry& entry) { return entry.id == id; });
    // append may have dropped the entry as the oldest of a full queue while the batch was under
    // way.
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
    // Comes before the failure check because the new pass takes the failed records along, as they
    // are still queued.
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
    // Of several answers in one pass, the longest wait counts.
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
    // bounded excludes its upper end, hence the + 1: a backoff of 1000 gives 500 plus 0 to 500 ms.
    qint64 delay = half + qint64(QRandomGenerator::global()->bounded(quint64(m_backoffMs - half) + 1));
    // The service's wait can only lengthen the delay, and taking it clears it, so it holds for one
    // retry.
    delay = std::max(delay, std::exchange(m_retryAfterMs, std::nullopt).value_or(0));
    if (m_retryTimer.isActive() && m_retryTimer.remainingTime() >= delay) {
        return; // a retry is already due no sooner than asked
    }
    m_retryTimer.start(int(std::min<qint64>(delay, std::numeric_limits<int>::max())));
    // Doubled in 64 bits so the product cannot overflow before the cap: 40000 with a maximum of
    // 60000 becomes 60000. A delivered batch sets it back to the initial value.
    m_backoffMs = int(std::min<qint64>(qint64(m_backoffMs) * 2, m_env.retryMaxMs));
}
} // namespace qv
