#include "upload/UploadLedger.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "upload/DestinationKeys.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>

namespace qv::upload {
namespace {

// Bounds on what a ledger read back may hold: a text or blob, and the rows
// one read takes.
constexpr int kMaxValueBytes = 4 << 20;
constexpr int kMaxRows = 1'000'000;
constexpr int kBusyTimeoutMs = 5000;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs(
    id INTEGER PRIMARY KEY,
    user TEXT NOT NULL,
    meeting TEXT NOT NULL,
    listed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS items(
    id INTEGER PRIMARY KEY,
    job INTEGER NOT NULL,
    position INTEGER NOT NULL,
    path TEXT NOT NULL,
    bookmark BLOB NOT NULL,
    key TEXT,
    thumb_key TEXT,
    sending INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS items_of_job ON items(job, position);
CREATE TABLE IF NOT EXISTS reports(
    id INTEGER PRIMARY KEY,
    meeting TEXT NOT NULL,
    report BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS deletions(
    key TEXT PRIMARY KEY,
    owner TEXT NOT NULL,
    added INTEGER NOT NULL);
)sql";

// Stored items whose reports the job still holds back (in memory only: a
// new process holds nothing back).
const char* const kHeldSchema = R"sql(
CREATE TEMP TABLE IF NOT EXISTS held(
    report INTEGER PRIMARY KEY,
    job INTEGER NOT NULL,
    position INTEGER,
    bookmark BLOB);
)sql";

} // namespace

// The ledger's prepared statements, each prepared once and kept for the
// next call of the same text (every statement's text is a literal).
class StatementCache
{
public:
    explicit StatementCache(sqlite3* db)
        : m_db(db)
    { }
    ~StatementCache()
    {
        for (sqlite3_stmt* statement : std::as_const(m_statements)) {
            sqlite3_finalize(statement);
        }
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* db() const { return m_db; }
    // The statement kept for sql, ready to bind; none when none is kept.
    sqlite3_stmt* take(const char* sql) { return m_statements.take(sql); }
    // Back for the next use, reset and with its bindings cleared.
    void give(const char* sql, sqlite3_stmt* statement)
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (m_statements.contains(sql)) {
            sqlite3_finalize(statement); // the same text was in use twice at once
        } else {
            m_statements.insert(sql, statement);
        }
    }

private:
    sqlite3* m_db;
    QHash<const char*, sqlite3_stmt*> m_statements;
};

namespace {

// One prepared statement, finalized with its owner, or given back to the
// cache it came from.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
        : m_db(db)
    {
        prepare(sql);
    }
    Statement(StatementCache& cache, const char* sql)
        : m_db(cache.db())
        , m_cache(&cache)
        , m_sql(sql)
    {
        m_statement = cache.take(sql);
        if (!m_statement) {
            prepare(sql);
        }
    }
    ~Statement()
    {
        if (m_cache && m_statement) {
            m_cache->give(m_sql, m_statement);
        } else {
            sqlite3_finalize(m_statement);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, qint64 value)
    {
        if (m_statement) {
            sqlite3_bind_int64(m_statement, index, value);
        }
        return *this;
    }
    Statement& bind(int index, const QString& value)
    {
        if (m_statement) {
            const QByteArray utf8 = value.toUtf8();
            sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }
    Statement& bindOptional(int index, const QString& value)
    {
        if (value.isEmpty()) {
            if (m_statement) {
                sqlite3_bind_null(m_statement, index);
            }
            return *this;
        }
        return bind(index, value);
    }
    Statement& bind(int index, const QByteArray& value)
    {
        if (m_statement) {
            sqlite3_bind_blob(m_statement, index, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }

    // The next row; false at the end or on an error (logged).
    bool next()
    {
        if (!m_statement) {
            return false;
        }
        const int status = sqlite3_step(m_statement);
        if (status == SQLITE_ROW) {
            return true;
        }
        if (status != SQLITE_DONE) {
            systemLog(formatText(
                QStringLiteral("AGENT: upload ledger: %@"), {QString::fromUtf8(sqlite3_errmsg(m_db))}));
            m_failed = true;
        }
        return false;
    }
    // Runs a statement that gives no rows; whether it worked.
    bool run()
    {
        while (next()) { }
        return m_statement && !m_failed;
    }

    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    QString text(int column) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        return data && size <= kMaxValueBytes ? QString::fromUtf8(data, size) : QString();
    }
    QByteArray blob(int column) const
    {
        const void* data = sqlite3_column_blob(m_statement, column);
        const int size = sqlite3_column_bytes(m_statement, column);
        return data && size <= kMaxValueBytes ? QByteArray(static_cast<const char*>(data), size)
                                              : QByteArray();
    }

private:
    void prepare(const char* sql)
    {
        const unsigned int flags = m_cache ? SQLITE_PREPARE_PERSISTENT : 0;
        if (m_db && sqlite3_prepare_v3(m_db, sql, -1, flags, &m_statement, nullptr) != SQLITE_OK) {
            systemLog(formatText(
                QStringLiteral("AGENT: upload ledger: %@"), {QString::fromUtf8(sqlite3_errmsg(m_db))}));
            sqlite3_finalize(m_statement);
            m_statement = nullptr;
        }
    }

    sqlite3* m_db;
    StatementCache* m_cache = nullptr;
    const char* m_sql = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_failed = false;
};

// A transaction that rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(StatementCache& statements)
        : m_db(statements)
    {
        m_open = Statement(statements, "BEGIN IMMEDIATE").run();
    }
    ~Transaction()
    {
        if (m_open) {
            Statement(m_db, "ROLLBACK").run();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool commit()
    {
        if (!m_open) {
            return false;
        }
        m_open = false;
        return Statement(m_db, "COMMIT").run() || (Statement(m_db, "ROLLBACK").run(), false);
    }

private:
    StatementCache& m_db;
    bool m_open = false;
};

// Opens and sets up a database; none when SQLite cannot use the file.
sqlite3* openDatabase(const QString& location, QString* problem)
{
    sqlite3* db = nullptr;
    const QByteArray name = location.isEmpty() ? QByteArray(":memory:") : QFile::encodeName(location);
    const int flags
        = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(name.constData(), &db, flags, nullptr) != SQLITE_OK) {
        *problem = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const auto run
        = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    // quick_check reads every page: a damaged file is found now, not halfway through a job.
    bool usable = run("PRAGMA journal_mode=WAL") && run("PRAGMA synchronous=FULL") && run(kSchema)
        && run("PRAGMA temp_store=MEMORY") && run(kHeldSchema);
    if (usable && !location.isEmpty()) {
        Statement check(db, "PRAGMA quick_check");
        usable = check.next() && check.text(0) == QLatin1String("ok");
    }
    // A file of another layout is no ledger of ours.
    for (const char* columns : {"SELECT id, user, meeting, listed FROM jobs LIMIT 0",
             "SELECT id, job, position, path, bookmark, key, thumb_key, sending FROM items LIMIT 0",
             "SELECT id, meeting, report FROM reports LIMIT 0", "SELECT key, owner, added FROM deletions LIMIT 0"}) {
        sqlite3_stmt* statement = nullptr;
        usable = usable && sqlite3_prepare_v2(db, columns, -1, &statement, nullptr) == SQLITE_OK;
        sqlite3_finalize(statement);
    }
    if (!usable) {
        *problem = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

std::vector<LedgerItem> itemsOf(StatementCache& db, qint64 jobId)
{
    std::vector<LedgerItem> items;
    Statement select(db,
        "SELECT id, path, bookmark, key, thumb_key, sending FROM items WHERE job = ?1 ORDER BY position "
        "LIMIT ?2");
    select.bind(1, jobId).bind(2, qint64(kMaxRows));
    while (select.next()) {
        items.push_back({select.integer(0), select.text(1), select.blob(2), select.text(3), select.text(4),
            select.integer(5) != 0});
    }
    return items;
}

} // namespace

UploadLedger::UploadLedger(sqlite3* db, bool durable)
    : m_db(db)
    , m_statements(std::make_unique<StatementCache>(db))
    , m_durable(durable)
{ }

UploadLedger::~UploadLedger()
{
    m_statements.reset(); // finalized before the database closes
    sqlite3_close(m_db);
}

std::unique_ptr<UploadLedger> UploadLedger::open(const QString& location)
{
    QString problem;
    if (!location.isEmpty()) {
        QDir().mkpath(QFileInfo(location).absolutePath());
        if (sqlite3* db = openDatabase(location, &problem)) {
            return std::unique_ptr<UploadLedger>(new UploadLedger(db, true));
        }
        // Kept for a look, not read again: the next start begins afresh.
        const QString aside = location + QStringLiteral(".damaged");
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            QFile::remove(aside + suffix);
            QFile::rename(location + suffix, aside + suffix);
        }
        systemLog(
            formatText(QStringLiteral("AGENT: the upload ledger %@ could not be used (%@); moved aside, "
                                      "beginning a new one"),
                {location, problem}));
        if (sqlite3* db = openDatabase(location, &problem)) {
            return std::unique_ptr<UploadLedger>(new UploadLedger(db, true));
        }
        systemLog(
            formatText(QStringLiteral("AGENT: no upload ledger at %@ (%@); uploads are kept in memory only"),
                {location, problem}));
    }
    sqlite3* db = openDatabase(QString(), &problem);
    return std::unique_ptr<UploadLedger>(new UploadLedger(db, false));
}

LedgerJob UploadLedger::addJob(
    const QString& userID, const QString& meetingID, const QList<std::pair<QString, QByteArray>>& files)
{
    LedgerJob job {0, userID, meetingID, {}};
    Transaction transaction(*m_statements);
    Statement insertJob(*m_statements, "INSERT INTO jobs(user, meeting) VALUES(?1, ?2)");
    if (!insertJob.bind(1, userID).bind(2, meetingID).run()) {
        return job;
    }
    job.id = sqlite3_last_insert_rowid(m_db);
    qint64 position = 0;
    for (const auto& [path, bookmark] : files) {
        Statement insertItem(
            *m_statements, "INSERT INTO items(job, position, path, bookmark) VALUES(?1, ?2, ?3, ?4)");
        insertItem.bind(1, job.id).bind(2, position++).bind(3, path).bind(4, bookmark);
        if (!insertItem.run()) {
            return {0, userID, meetingID, {}};
        }
        job.items.push_back({sqlite3_last_insert_rowid(m_db), path, bookmark, {}, {}, false});
    }
    if (!transaction.commit()) {
        return {0, userID, meetingID, {}};
    }
    return job;
}

std::vector<LedgerJob> UploadLedger::pendingJobs() const
{
    std::vector<LedgerJob> jobs;
    Statement select(*m_statements, "SELECT id, user, meeting, listed FROM jobs ORDER BY id");
    while (select.next()) {
        LedgerJob job {select.integer(0), select.text(1), select.text(2), itemsOf(*m_statements, select.integer(0)),
            select.integer(3) != 0};
        if (!job.items.empty()) {
            jobs.push_back(std::move(job));
        }
    }
    return jobs;
}

std::optional<LedgerJob> UploadLedger::pendingJob(qint64 jobId) const
{
    Statement select(*m_statements, "SELECT user, meeting, listed FROM jobs WHERE id = ?1");
    select.bind(1, jobId);
    if (!select.next()) {
        return std::nullopt;
    }
    LedgerJob job {jobId, select.text(0), select.text(1), itemsOf(*m_statements, jobId), select.integer(2) != 0};
    if (job.items.empty()) {
        return std::nullopt;
    }
    return job;
}

bool UploadLedger::hasJobs(const QString& userID, const QString& meetingID) const
{
    Statement select(*m_statements, "SELECT 1 FROM jobs WHERE user = ?1 AND meeting = ?2 LIMIT 1");
    select.bind(1, userID).bind(2, meetingID);
    return select.next();
}

QList<QByteArray> UploadLedger::pendingBookmarks(const QString& userID, const QString& meetingID) const
{
    QList<QByteArray> bookmarks;
    Statement select(*m_statements,
        "SELECT listed.bookmark FROM (SELECT job, position, bookmark FROM items"
        " UNION ALL SELECT job, position, bookmark FROM temp.held WHERE bookmark IS NOT NULL) AS listed"
        " JOIN jobs ON listed.job = jobs.id"
        " WHERE jobs.user = ?1 AND jobs.meeting = ?2 ORDER BY jobs.id, listed.position LIMIT ?3");
    select.bind(1, userID).bind(2, meetingID).bind(3, qint64(kMaxRows));
    while (select.next()) {
        bookmarks << select.blob(0);
    }
    return bookmarks;
}

SendingKeys UploadLedger::beginSending(qint64 itemId, const QString& key, const QString& thumbKey)
{
    Statement select(*m_statements,
        "SELECT items.key, items.thumb_key, items.sending, jobs.user, jobs.meeting FROM items"
        " JOIN jobs ON items.job = jobs.id WHERE items.id = ?1");
    select.bind(1, itemId);
    if (!select.next()) {
        return {key, thumbKey, false};
    }
    // Read back, a key is outside input: one that is no key of this job's
    // meeting is replaced, never stored to.
    const auto usable = [&](const QString& recorded) {
        if (!recorded.isEmpty() && !isObjectKeyOfJob(recorded, select.text(3), select.text(4))) {
            systemLog(formatText(QStringLiteral("AGENT: upload ledger: item %@ names a key outside its meeting; "
                                                "a new one is chosen"),
                {itemId}));
            return QString();
        }
        return recorded;
    };
    SendingKeys keys {usable(select.text(0)), usable(select.text(1)), select.integer(2) != 0};
    if (keys.key.isEmpty()) {
        keys.key = key;
    }
    if (keys.thumbKey.isEmpty()) {
        keys.thumbKey = thumbKey;
    }
    Statement(*m_statements, "UPDATE items SET key = ?2, thumb_key = ?3, sending = 1 WHERE id = ?1")
        .bind(1, itemId)
        .bindOptional(2, keys.key)
        .bindOptional(3, keys.thumbKey)
        .run();
    return keys;
}

qint64 UploadLedger::itemStored(
    qint64 jobId, qint64 itemId, const QString& meetingID, const QVariantMap& report)
{
    const QByteArray serialized = plist::serialize(report, plist::Format::Binary).value_or(QByteArray());
    Transaction transaction(*m_statements);
    Statement insert(*m_statements, "INSERT INTO reports(meeting, report) VALUES(?1, ?2)");
    if (!insert.bind(1, meetingID).bind(2, serialized).run()) {
        return 0;
    }
    const qint64 reportId = sqlite3_last_insert_rowid(m_db);
    // Held back, and still listed, until released; the temporary table is in memory.
    Statement hold(*m_statements,
        "INSERT INTO temp.held(report, job, position, bookmark)"
        " SELECT ?1, ?2, position, bookmark FROM items WHERE id = ?3"
        " UNION ALL SELECT ?1, ?2, NULL, NULL WHERE NOT EXISTS (SELECT 1 FROM items WHERE id = ?3)");
    if (!hold.bind(1, reportId).bind(2, jobId).bind(3, itemId).run()) {
        return 0;
    }
    if (itemId != 0) {
        Statement(*m_statements, "DELETE FROM items WHERE id = ?1").bind(1, itemId).run();
    }
    return transaction.commit() ? reportId : 0;
}

void UploadLedger::reportReleased(qint64 reportId)
{
    Statement(*m_statements, "DELETE FROM temp.held WHERE report = ?1").bind(1, reportId).run();
}

void UploadLedger::dropItem(qint64 itemId)
{
    Statement(*m_statements, "DELETE FROM items WHERE id = ?1").bind(1, itemId).run();
}

void UploadLedger::dropJobIfDone(qint64 jobId)
{
    Statement(
        *m_statements, "DELETE FROM jobs WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM items WHERE job = ?1)")
        .bind(1, jobId)
        .run();
}

void UploadLedger::markListed(qint64 jobId)
{
    Statement(*m_statements, "UPDATE jobs SET listed = 1 WHERE id = ?1").bind(1, jobId).run();
}

void UploadLedger::forgetEndedJobs()
{
    Statement(
        *m_statements, "DELETE FROM jobs WHERE NOT EXISTS (SELECT 1 FROM items WHERE items.job = jobs.id)")
        .run();
}

void UploadLedger::cancelJobs(const QList<qint64>& jobIds, const QStringList& keys)
{
    Transaction transaction(*m_statements);
    for (const qint64 jobId : jobIds) {
        QString owner;
        {
            Statement select(*m_statements, "SELECT user || '+' || meeting FROM jobs WHERE id = ?1");
            select.bind(1, jobId);
            owner = select.next() ? select.text(0) : QString();
        }
        for (const QString& key : keys) {
            Statement(*m_statements,
                "INSERT OR IGNORE INTO deletions(key, owner, added) VALUES(?1, ?2, strftime('%s','now'))")
                .bind(1, key)
                .bind(2, owner)
                .run();
        }
        // Keys an earlier run chose may name objects it stored before it ended.
        Statement(*m_statements,
            "INSERT OR IGNORE INTO deletions(key, owner, added)"
            " SELECT key, ?2, strftime('%s','now') FROM items WHERE job = ?1 AND sending = 1 AND key IS NOT "
            "NULL"
            " UNION SELECT thumb_key, ?2, strftime('%s','now') FROM items"
            " WHERE job = ?1 AND sending = 1 AND thumb_key IS NOT NULL")
            .bind(1, jobId)
            .bind(2, owner)
            .run();
        Statement(*m_statements, "DELETE FROM items WHERE job = ?1").bind(1, jobId).run();
        Statement(*m_statements, "DELETE FROM jobs WHERE id = ?1").bind(1, jobId).run();
        // What the job stored and held back never reaches the main app.
        Statement(
            *m_statements, "DELETE FROM reports WHERE id IN (SELECT report FROM temp.held WHERE job = ?1)")
            .bind(1, jobId)
            .run();
        Statement(*m_statements, "DELETE FROM temp.held WHERE job = ?1").bind(1, jobId).run();
    }
    transaction.commit();
}

QStringList UploadLedger::pendingDeletions(qsizetype limit) const
{
    QStringList keys;
    QStringList unusable;
    {
        Statement select(*m_statements, "SELECT key, owner FROM deletions ORDER BY added, rowid LIMIT ?1");
        select.bind(1, qint64(std::clamp<qsizetype>(limit, 0, kMaxRows)));
        while (select.next()) {
            const QString key = select.text(0);
            const QString owner = select.text(1);
            const qsizetype plus = owner.indexOf(QLatin1Char('+'));
            // Only a key of the cancelled job's own meeting is ever deleted.
            if (plus > 0 && isObjectKeyOfJob(key, owner.left(plus), owner.mid(plus + 1))) {
                keys << key;
            } else {
                unusable << key;
            }
        }
    }
    for (const QString& key : unusable) {
        systemLog(QStringLiteral("AGENT: upload ledger: a deletion names a key outside its meeting; dropped"));
        Statement(*m_statements, "DELETE FROM deletions WHERE key = ?1").bind(1, key).run();
    }
    return keys;
}

QString UploadLedger::deletionOwner(const QString& key) const
{
    Statement select(*m_statements, "SELECT owner FROM deletions WHERE key = ?1");
    select.bind(1, key);
    return select.next() ? select.text(0) : QString();
}

void UploadLedger::deletionDone(const QString& key)
{
    Statement(*m_statements, "DELETE FROM deletions WHERE key = ?1").bind(1, key).run();
}

std::vector<KeptReport> UploadLedger::keptReports() const
{
    std::vector<KeptReport> reports;
    QList<qint64> unreadable;
    {
        Statement select(*m_statements,
            "SELECT id, meeting, report FROM reports WHERE id NOT IN (SELECT report FROM temp.held)"
            " ORDER BY id LIMIT ?1");
        select.bind(1, qint64(kMaxRows));
        while (select.next()) {
            if (const auto report = plist::parseDictionary(select.blob(2))) {
                reports.push_back({select.integer(0), select.text(1), *report});
            } else {
                unreadable << select.integer(0);
            }
        }
    }
    for (const qint64 id : unreadable) {
        systemLog(formatText(QStringLiteral("AGENT: upload ledger: report %@ is unreadable; dropped"), {id}));
        Statement(*m_statements, "DELETE FROM reports WHERE id = ?1").bind(1, id).run();
    }
    return reports;
}

void UploadLedger::reportDelivered(qint64 reportId)
{
    Statement(*m_statements, "DELETE FROM reports WHERE id = ?1").bind(1, reportId).run();
}

QStringList UploadLedger::sendingKeys() const
{
    QStringList keys;
    Statement select(*m_statements,
        "SELECT key FROM items WHERE sending = 1 AND key IS NOT NULL"
        " UNION SELECT thumb_key FROM items WHERE sending = 1 AND thumb_key IS NOT NULL LIMIT ?1");
    select.bind(1, qint64(kMaxRows));
    while (select.next()) {
        keys << select.text(0);
    }
    return keys;
}

} // namespace qv::upload
