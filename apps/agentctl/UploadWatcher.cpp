/*
 * Follows one meeting's upload through two sources, the Agent's reports and the polled progress
 * file, which both feed the same percentage and time left. A report is first checked against the
 * meeting, then matched to an item, whose flags are updated in the caller's list. Printing a
 * result means clearing the bar, writing the line and drawing the bar again. Once the items have
 * ended, or the upload is cancelled, the Qt event loop is told to exit, so the caller must be
 * running one.
 */
#include "UploadWatcher.h"

#include "Output.h"
#include "UploadFailures.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv::agentctl {

namespace {

// The name of the Agent's thumbnail of a picture file: the file's name
// without its last extension, then "_thumb.png".
QString thumbnailName(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    // The test is for a dot past position 0, so "a.b.jpg" gives "a.b_thumb.png" while ".hidden"
    // keeps its whole name and gives ".hidden_thumb.png".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot > 0 ? name.left(dot) : name) + QStringLiteral("_thumb.png");
}

// The meeting's progress file, read under the shared lock the Agent's writer respects.
std::optional<QVariantMap> readProgressFile(const QString& folder, const QString& jobKey)
{
    // The lock sits on a separate file in the folder, not on the progress file itself. If it can't
    // be opened, the record is read without it.
    const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/.lock"));
    const int lock = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        ::flock(lock, LOCK_SH);
    }
    const auto record = plist::readFile(folder + QLatin1Char('/') + jobKey);
    if (lock >= 0) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }
    if (!record || record->typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return record->toMap();
}

} // namespace

QString timeLeftText(quint64 seconds)
{
    // Integer division drops what the smaller unit can't show: 200 gives "3 min 20 s left", and
    // 3725 gives "1 h 2 min left" with its last 5 seconds left out.
    if (seconds < 60) {
        return QStringLiteral("%1 s left").arg(seconds);
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 min %2 s left").arg(seconds / 60).arg(seconds % 60);
    }
    return QStringLiteral("%1 h %2 min left").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

// The items are held by reference, so the caller's vector must outlive the watcher. The terminal
// test asks about standard error because the bar is drawn there; redirecting standard output
// doesn't change it.
UploadWatcher::UploadWatcher(std::vector<Item>& items, QString meetingID, bool quiet)
    : m_items(items)
    , m_meetingID(std::move(meetingID))
    , m_quiet(quiet)
    , m_interactive(::isatty(STDERR_FILENO) == 1)
{ }

void UploadWatcher::uploadSucceeded(const QVariantMap& report)
{
    if (!isOurs(report)) {
        return;
    }
    noteProgress(report);
    Item* item = itemOfSuccess(report);
    // The bar has no newline after it, so it must go before the result line, which may share its
    // terminal.
    clearBar();
    // A success that matches no item is still printed, under its source path, but ends nothing.
    QString line = item ? item->label : report.value(QAgentUploadSourcePathKey).toString();
    line += QStringLiteral(" -> ") + report.value(QAgentUploadDestinationPathKey).toString();
    if (report.contains(QAgentUploadDestinationThumbPathKey)) {
        line += QStringLiteral(" thumbnail -> ")
            + report.value(QAgentUploadDestinationThumbPathKey).toString();
    } else if (item && item->thumbnailFailed) {
        line += QStringLiteral(" (no thumbnail)");
    }
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    if (item) {
        item->ended = true;
        // An item is stored when all of it is: a failed thumbnail fails it too.
        item->succeeded = !item->thumbnailFailed;
    }
    drawBar();
    endWhenDone();
}

void UploadWatcher::uploadFailed(const QVariantMap& report)
{
    if (!isOurs(report)) {
        return;
    }
    noteProgress(report);
    const QString path = report.value(QAgentUploadSourcePathKey).toString();
    clearBar();
    bool thumbnail = false;
    Item* item = itemOfFailure(path, &thumbnail);
    QString what = item ? item->label : QStringLiteral("an item");
    if (thumbnail) {
        what = item ? QStringLiteral("the thumbnail of %1").arg(item->label) : QStringLiteral("a thumbnail");
    }
    printError(QStringLiteral("%1 failed: %2").arg(what, failureText(report)));
    if (thumbnail) {
        // The item's main part decides when it ends; it is no longer fully stored.
        if (item) {
            item->thumbnailFailed = true;
        } else {
            m_unmatchedThumbnailFailures += 1;
        }
    } else if (item) {
        // Ending without setting succeeded is what marks the item as finished but not stored here.
        item->ended = true;
    }
    drawBar();
    endWhenDone();
}

void UploadWatcher::uploadCancelled(const QVariantMap& report)
{
    if (isOurs(report)) {
        m_cancelled = true;
    }
    endWhenDone();
}

void UploadWatcher::agentStatus(const QVariantMap& status)
{
    // A status that arrives before askedStatus() was called is ignored, so it can't end the event
    // loop early.
    if (m_askedStatus) {
        m_status = status;
        QCoreApplication::exit(0);
    }
}

void UploadWatcher::endWhenDone()
{
    if (allEnded()) {
        QCoreApplication::exit(0);
    }
}

bool UploadWatcher::allEnded() const
{
    // A cancellation counts as the end whatever state the items are in. An empty list also counts
    // as ended, since all_of is true for it.
    return m_cancelled
        || std::all_of(m_items.begin(), m_items.end(), [](const Item& item) { return item.ended; });
}

void UploadWatcher::pollProgressFile(const QString& folder, const QString& jobKey)
{
    if (const auto record = readProgressFile(folder, jobKey)) {
        // A record of another meeting leaves the figures and the grace timer as they were, and so
        // does a missing one; the bar is redrawn either way.
        if (record->value(QAgentUploadUUIDKey).toString() == m_meetingID) {
            noteProgress(*record);
            noteFileDone(record->value(QAgentUploadProgressPercentDoneKey).toDouble() >= 1.0);
        }
    }
    drawBar();
}

void UploadWatcher::noteFileDone(bool done)
{
    // Falling below 100% or having nothing left to wait for cancels the wait, so a later 100%
    // starts a full grace period again.
    if (!done || allEnded()) {
        m_fileDone.invalidate();
        return;
    }
    if (!m_fileDone.isValid()) {
        // The time is checked only when a poll comes in. With the first 100% poll at 0 s, one at 4
        // s does nothing and one at 5.5 s gives up on the reports.
        m_fileDone.start();
    } else if (m_fileDone.hasExpired(kReportGraceMs)) {
        m_reportsElsewhere = true;
        QCoreApplication::exit(0);
    }
}

void UploadWatcher::clearBar()
{
    if (m_drawn && m_interactive) {
        std::fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }
}

void UploadWatcher::drawBar()
{
    if (m_quiet) {
        return;
    }
    const int width = 30;
    // m_percent is a fraction from 0 to 1: 0.5 fills 15 of the 30 cells and is shown as 50%.
    const int filled = std::clamp(int(m_percent * float(width)), 0, width);
    const qsizetype done
        = std::count_if(m_items.begin(), m_items.end(), [](const Item& i) { return i.ended; });
    const QString bar = QStringLiteral("[%1%2] %3% %4/%5 items, %6")
                            .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                            .arg(int(m_percent * 100.0F), 3)
                            .arg(done)
                            .arg(m_items.size())
                            .arg(timeLeftText(m_timeLeft));
    // A terminal gets one line rewritten in place. Other output gets a new line when the text has
    // changed and a second has passed, which relies on startClock() having been called first.
    if (m_interactive) {
        std::fprintf(stderr, "\r\033[K%s", bar.toUtf8().constData());
        m_drawn = true;
    } else if (bar != m_lastLine && m_lines.elapsed() >= 1000) {
        // Not a terminal: a line at most every second.
        std::fprintf(stderr, "%s\n", bar.toUtf8().constData());
        m_lastLine = bar;
        m_lines.restart();
    }
    std::fflush(stderr);
}

bool UploadWatcher::isOurs(const QVariantMap& report) const
{
    return report.value(QAgentUploadUUIDKey).toString() == m_meetingID;
}

void UploadWatcher::noteProgress(const QVariantMap& record)
{
    // A key absent from the record reads as zero, so the figures always reflect the latest record,
    // not the highest seen.
    m_percent = std::clamp(record.value(QAgentUploadProgressPercentDoneKey).toFloat(), 0.0F, 1.0F);
    m_timeLeft = record.value(QAgentUploadProgressTimeLeftKey).toULongLong();
}

Item* UploadWatcher::itemOfSuccess(const QVariantMap& report)
{
    const QVariant note = report.value(QAgentUploadScreenNoteIDKey);
    const QVariant logo = report.value(QAgentUploadLogoIDKey);
    const QString path = report.value(QAgentUploadSourcePathKey).toString();
    for (Item& item : m_items) {
        // Skipping ended items lets the same file listed twice be matched twice: the first report
        // ends the first entry, the next report the second.
        if (item.ended) {
            continue;
        }
        // The validity checks keep a report that carries no note or logo ID from matching through
        // an empty value.
        if ((item.kind == Item::Kind::File && item.path == path)
            || (item.kind == Item::Kind::ScreenNote && note.isValid() && note == item.id)
            || (item.kind == Item::Kind::Logo && logo.isValid() && logo == item.id)) {
            return &item;
        }
    }
    return nullptr;
}

Item* UploadWatcher::itemOfFailure(const QString& path, bool* thumbnail)
{
    *thumbnail = false;
    // A file's own path is tried first, so an item that is itself called "x_thumb.png" is not
    // mistaken for a thumbnail.
    for (Item& item : m_items) {
        if (!item.ended && item.kind == Item::Kind::File && item.path == path) {
            return &item;
        }
    }
    const QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String("_thumb.png"))) {
        *thumbnail = true;
        for (Item& item : m_items) {
            // Ended items are considered too, but not those whose thumbnail already failed. With
            // "a/cat.jpg" and "b/cat.png", both expecting "cat_thumb.png", the first failure goes
            // to one and the second to the other.
            if (item.kind == Item::Kind::File && !item.thumbnailFailed && name == thumbnailName(item.path)) {
                return &item;
            }
        }
        // The flag stays set with no item, which makes uploadFailed() count an unmatched
        // thumbnail.
        return nullptr;
    }
    QFile file(path);
    // An unreadable file gives empty bytes, which the checks below keep from matching an item
    // whose own data is empty.
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    for (Item& item : m_items) {
        if (!item.ended && item.kind != Item::Kind::File && !bytes.isEmpty() && bytes == item.data) {
            return &item;
        }
    }
    // Thumbnail bytes are compared after the main data, so an open item whose main part holds the
    // same bytes is taken first.
    for (Item& item : m_items) {
        if (!item.thumbData.isEmpty() && bytes == item.thumbData) {
            *thumbnail = true;
            return &item;
        }
    }
    // Unknown bytes (a temporary file that could not be written): the first open item not a file.
    for (Item& item : m_items) {
        if (!item.ended && item.kind != Item::Kind::File) {
            return &item;
        }
    }
    return nullptr;
}
} // namespace qv::agentctl
