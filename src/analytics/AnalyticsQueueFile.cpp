#include "analytics/AnalyticsQueue.h"
#include "analytics/AnalyticsRecord.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

// The queue's files: the events file, its journal and the journal's folding.
namespace qv {

using namespace analyticsrecord;

namespace {

// The journal is folded into the events file once it holds this many bytes
// (or as many records as the queue may hold); while a fold runs it may grow
// to twice that, which keeps both files within what a read takes.
constexpr qint64 kJournalFoldBytes = ownfiles::kEventsLimit / 4;
constexpr qsizetype kJournalFoldRecords = 10000;
// After a failed rewrite, the pace of the next tries when the removals have none.
constexpr int kFailedRewriteRetryMs = 500;

} // namespace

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
            fold->written = ownfiles::writePropertyList(
                path, records, plist::Format::XmlWithMilliseconds, &fold->error);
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
    if (!ownfiles::writePropertyList(path, events(), plist::Format::XmlWithMilliseconds, &error)) {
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
} // namespace qv
