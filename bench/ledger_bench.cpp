// An upload job's bookkeeping per file item, from the hand-over to the
// report, for jobs of several lengths, on a disk folder; driven by
// bench/ledger.sh.
//
// The ledger: the hand-over as the coordinator makes it (a security-scoped
// bookmark of each file, UploadLedger::addJob, the bookmark file written,
// the job marked listed), then for each item what the job and its
// coordinator do (beginSending, itemStored, BookmarkFileWriter::itemLeft,
// reportDelivered) and the job's end (dropJobIfDone, the bookmark file
// written); per item: the whole time over the items. The peer: the bookmark
// file alone, JobFiles::saveBookmarks once and removeBookmarkForPath for
// each item, at most CAP removals (the first ones, of the longest lists);
// per item: the hand-over's time over the items plus the removals' mean.
//
// Every figure is measured in a process of its own, with a fresh shared
// container, under LD_PRELOAD of ledger_sync_preload (QV_LEDGER_SYNC_PRELOAD),
// which counts and times the disk syncs; the ledger is measured twice, with
// its syncs and with them made no-ops. The runs are interleaved: each round
// measures every length and every kind once. The figures are the medians of
// the rounds.
//
//   ledger_bench FOLDER [ROUNDS] [CAP] [N...]    (default 3 rounds, cap 300,
//                                                 N = 100 1000 10000)
//
// Prints per-item ms for each N, the ledger's ratio largest N / smallest N
// (flat within 1.5x: PASS, otherwise FAIL), the ledger against the peer at
// each N and the part of the ledger's time that its syncs take. Exits with 1
// when a run went wrong, or on FAIL with BENCH_STRICT=1.

#include "foundation/Settings.h"
#include "foundation/SystemLog.h"
#include "upload/BookmarkFileWriter.h"
#include "upload/Identifiers.h"
#include "upload/JobFiles.h"
#include "upload/SharedContainer.h"
#include "upload/UploadLedger.h"
#include "upload/UploadReports.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <sys/vfs.h>
#include <vector>

namespace {

using namespace qv;

constexpr double kFlatWithin = 1.5;
const QString kUser = QStringLiteral("5D0C7E0A-3B8F-4F47-9C1B-6B2B1B3F8E21");
const QString kMeeting = QStringLiteral("0F6B8A52-77C4-4C8B-A0D5-2E9A4C1D7B36");

QString itemPath(const QString& files, int i)
{
    return files + QStringLiteral("/Photo %1.jpg").arg(i, 5, 10, QLatin1Char('0'));
}

// Small files with a few KiB of bytes each, as a meeting's photos stand in
// for them.
bool makeFiles(const QString& files, int count)
{
    if (!QDir().mkpath(files)) {
        return false;
    }
    QByteArray bytes(3000, '\0');
    for (int i = 0; i < count; ++i) {
        for (qsizetype b = 0; b < bytes.size(); ++b) {
            bytes[b] = char((i * 31 + b * 7) & 0xff);
        }
        QFile file(itemPath(files, i));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            return false;
        }
    }
    return true;
}

// --- One measuring run, in a process of its own ---

struct Syncs
{
    long (*calls)() = nullptr;
    long long (*nanoseconds)() = nullptr;
};

Syncs preloadedSyncs()
{
    return {reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "qv_bench_sync_calls")),
        reinterpret_cast<long long (*)()>(dlsym(RTLD_DEFAULT, "qv_bench_sync_nanoseconds"))};
}

struct Measured
{
    double perItemMs = 0;
    double handOverMs = 0;
    double maxItemMs = 0; // the slowest item after the hand-over
    int itemsTimed = 0;
    double syncsPerItem = 0;
    double syncMsPerItem = 0;
    bool ok = false;
};

QVariantMap reportFor(const QString& path, const QString& key, const QString& thumbKey, int i, int count)
{
    const upload::JobProgress progress {kMeeting, float(i + 1) / float(count), quint64(count - i)};
    return upload::successReport(progress, QStringLiteral("12% of 5GB used"),
        {{QAgentUploadInfoFromPathKey, path}, {QAgentUploadInfoToPathKey, key},
            {QAgentUploadInfoFileSizeKey, qint64(3000)}, {QAgentUploadInfoToThumbPathKey, thumbKey},
            {QAgentUploadInfoThumbSizeKey, qint64(900)}});
}

QString keyFor(int i, const char* suffix)
{
    return QStringLiteral("meetings/%1/%2%3")
        .arg(kMeeting,
            QUuid::fromString(QStringLiteral("{00000000-0000-4000-8000-%1}").arg(i, 12, 10, QLatin1Char('0')))
                .toString(QUuid::WithoutBraces)
                .toUpper(),
            QLatin1String(suffix));
}

Measured measureLedger(const upload::SharedContainer& container, const QStringList& paths)
{
    Measured result;
    const auto location = container.ledgerURL();
    if (!location) {
        return result;
    }
    const std::unique_ptr<upload::UploadLedger> ledger = upload::UploadLedger::open(*location);
    upload::BookmarkFileWriter bookmarkFiles(container, *ledger);
    const int count = int(paths.size());
    std::vector<QVariantMap> reports;
    QStringList keys;
    QStringList thumbKeys;
    for (int i = 0; i < count; ++i) {
        keys << keyFor(i, ".jpg");
        thumbKeys << keyFor(i, "_thumb.png");
        reports.push_back(reportFor(paths[i], keys[i], thumbKeys[i], i, count));
    }

    QElapsedTimer total;
    total.start();
    QList<std::pair<QString, QByteArray>> files;
    for (const QString& path : paths) {
        files.append({path, bookmark::make(path, bookmark::Scope::Security)});
    }
    const upload::LedgerJob job = ledger->addJob(kUser, kMeeting, files);
    bookmarkFiles.write(kUser, kMeeting);
    ledger->markListed(job.id);
    result.handOverMs = double(total.nsecsElapsed()) / 1e6;

    QElapsedTimer item;
    for (std::size_t i = 0; i < job.items.size(); ++i) {
        item.start();
        ledger->beginSending(job.items[i].id, keys[qsizetype(i)], thumbKeys[qsizetype(i)]);
        const qint64 reportId = ledger->itemStored(job.id, job.items[i].id, kMeeting, reports[i]);
        ledger->reportReleased(reportId);
        bookmarkFiles.itemLeft(kUser, kMeeting);
        ledger->reportDelivered(reportId);
        result.maxItemMs = std::max(result.maxItemMs, double(item.nsecsElapsed()) / 1e6);
    }
    ledger->dropJobIfDone(job.id);
    bookmarkFiles.write(kUser, kMeeting);
    result.perItemMs = double(total.nsecsElapsed()) / 1e6 / count;
    result.itemsTimed = count;

    // Everything went through: no item, job or report left, no bookmark file.
    const auto bookmarkFile = container.uploadContentURLForUUID(upload::jobKey(kUser, kMeeting));
    result.ok = int(job.items.size()) == count && ledger->isDurable() && ledger->pendingJobs().empty()
        && !ledger->hasJobs(kUser, kMeeting) && ledger->keptReports().empty() && bookmarkFile
        && !QFile::exists(*bookmarkFile);
    return result;
}

Measured measureOld(const upload::SharedContainer& container, const QStringList& paths, int cap)
{
    Measured result;
    const upload::JobFiles jobFiles(container, upload::jobKey(kUser, kMeeting));
    const int count = int(paths.size());
    const int removals = std::min(count, cap);

    QElapsedTimer timer;
    timer.start();
    jobFiles.saveBookmarks(paths);
    result.handOverMs = double(timer.nsecsElapsed()) / 1e6;
    double removalMs = 0;
    for (int i = 0; i < removals; ++i) {
        timer.start();
        jobFiles.removeBookmarkForPath(paths[i]);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        removalMs += ms;
        result.maxItemMs = std::max(result.maxItemMs, ms);
    }
    result.perItemMs = result.handOverMs / count + removalMs / removals;
    result.itemsTimed = removals;

    // The file lists exactly the items not removed.
    const auto location = container.uploadContentURLForUUID(upload::jobKey(kUser, kMeeting));
    const auto stored = location ? plist::readFile(*location) : std::nullopt;
    const qsizetype left = stored ? stored->toList().size() : 0;
    result.ok = removals == count ? (!location || !QFile::exists(*location) || left == 0)
                                  : left == count - removals;
    return result;
}

int measureMain(const QString& kind, const QString& files, int count, int cap)
{
    int logged = 0;
    setSystemLogSink([&logged](const QString& line) {
        if (++logged <= 5) {
            std::fprintf(stderr, "ledger_bench: %s\n", qPrintable(line));
        }
    });
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths << itemPath(files, i);
    }
    const Settings settings;
    const upload::SharedContainer container(settings);
    // The folders exist before the clock starts, as they do in a running Agent.
    container.uploadContentURL();
    const Syncs syncs = preloadedSyncs();
    const long callsBefore = syncs.calls ? syncs.calls() : 0;
    const long long nanosecondsBefore = syncs.nanoseconds ? syncs.nanoseconds() : 0;
    Measured result
        = kind == QLatin1String("old") ? measureOld(container, paths, cap) : measureLedger(container, paths);
    if (syncs.calls && syncs.nanoseconds) {
        // Per item of the whole run (the peer's: of the items timed, its hand-over's syncs included).
        result.syncsPerItem = double(syncs.calls() - callsBefore) / result.itemsTimed;
        result.syncMsPerItem = double(syncs.nanoseconds() - nanosecondsBefore) / 1e6 / result.itemsTimed;
    }
    result.ok = result.ok && logged == 0;
    std::printf("measured %.6f %.6f %.6f %d %.4f %.6f %d\n", result.perItemMs, result.handOverMs,
        result.maxItemMs, result.itemsTimed, result.syncsPerItem, result.syncMsPerItem, result.ok ? 1 : 0);
    return result.ok ? 0 : 1;
}

// --- The rounds ---

enum class Kind { Ledger, LedgerWithoutSyncs, Old };
constexpr Kind kKinds[] = {Kind::Ledger, Kind::LedgerWithoutSyncs, Kind::Old};

std::optional<Measured> runOnce(
    const QString& program, const QString& folder, const QString& files, Kind kind, int count, int cap)
{
    static int runs = 0;
    const QString home = folder + QStringLiteral("/run-%1").arg(++runs);
    QDir().mkpath(home + QStringLiteral("/data"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("TMPDIR"), home);
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QV_LEDGER_SYNC_PRELOAD));
    environment.insert(QStringLiteral("QV_BENCH_SYNC"),
        kind == Kind::LedgerWithoutSyncs ? QStringLiteral("skip") : QStringLiteral("real"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program,
        {QStringLiteral("--measure"), kind == Kind::Old ? QStringLiteral("old") : QStringLiteral("ledger"),
            files, QString::number(count), QString::number(cap)});
    const bool finished = process.waitForFinished(-1);
    const QStringList fields
        = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    QDir(home).removeRecursively();
    if (!finished || fields.size() != 8 || fields[0] != QLatin1String("measured")) {
        return std::nullopt;
    }
    Measured result {fields[1].toDouble(), fields[2].toDouble(), fields[3].toDouble(), fields[4].toInt(),
        fields[5].toDouble(), fields[6].toDouble(), fields[7] == QLatin1String("1")};
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figures
{
    std::vector<double> perItemMs, handOverMs, maxItemMs, syncsPerItem, syncMsPerItem;
    int itemsTimed = 0;
    bool ok = true;

    void add(const Measured& m)
    {
        perItemMs.push_back(m.perItemMs);
        handOverMs.push_back(m.handOverMs);
        maxItemMs.push_back(m.maxItemMs);
        syncsPerItem.push_back(m.syncsPerItem);
        syncMsPerItem.push_back(m.syncMsPerItem);
        itemsTimed = m.itemsTimed;
        ok = ok && m.ok;
    }
};

const char* fileSystemName(const QString& folder)
{
    struct statfs info
    { };
    if (statfs(QFile::encodeName(folder).constData(), &info) != 0) {
        return "unknown";
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:
        return "ext2/3/4";
    case 0x01021994UL:
        return "tmpfs";
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    case 0x794C7630UL:
        return "overlayfs";
    case 0x2FC12FC1UL:
        return "zfs";
    case 0x65735546UL:
        return "fuse";
    default:
        return "other";
    }
}

int roundsMain(const QString& program, const QString& folder, int rounds, int cap, std::vector<int> sizes)
{
    const char* fileSystem = fileSystemName(folder);
    if (qstrcmp(fileSystem, "tmpfs") == 0) {
        std::fprintf(stderr, "ledger_bench: %s is on tmpfs; name a folder on a disk\n", qPrintable(folder));
        return 2;
    }
    std::sort(sizes.begin(), sizes.end());
    const QString files = folder + QStringLiteral("/files");
    if (!makeFiles(files, sizes.back())) {
        std::fprintf(stderr, "ledger_bench: cannot make the files in %s\n", qPrintable(files));
        return 1;
    }
    std::printf(
        "upload job bookkeeping per file item, hand-over to report, in %s (%s), %d interleaved rounds, "
        "medians\n",
        qPrintable(folder), fileSystem, rounds);
    std::fflush(stdout);

    std::map<std::pair<int, Kind>, Figures> figures;
    bool ok = true;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int round = 0; round < rounds; ++round) {
        for (const int count : sizes) {
            for (int k = 0; k < 3; ++k) {
                const Kind kind = kKinds[(k + round) % 3];
                const auto measured = runOnce(program, folder, files, kind, count, cap);
                if (!measured) {
                    std::fprintf(stderr, "ledger_bench: a run at N=%d did not finish\n", count);
                    ok = false;
                    continue;
                }
                figures[{count, kind}].add(*measured);
            }
        }
        std::fprintf(stderr, "ledger_bench: round %d of %d done (%.0f s)\n", round + 1, rounds,
            double(elapsed.elapsed()) / 1000);
    }

    std::printf("%-34s %7s %8s %12s %12s %12s %12s %s\n", "", "N", "timed", "per item ms", "hand-over ms",
        "max item ms", "syncs/item", "right");
    const auto row = [&](const char* name, int count, Kind kind) {
        const Figures& f = figures[{count, kind}];
        std::printf("%-34s %7d %8d %12.4f %12.2f %12.3f %12.2f %s\n", name, count, f.itemsTimed,
            median(f.perItemMs), median(f.handOverMs), median(f.maxItemMs), median(f.syncsPerItem),
            f.ok ? "yes" : "NO");
        ok = ok && f.ok;
    };
    for (const int count : sizes) {
        row("ledger", count, Kind::Ledger);
        row("ledger, syncs made no-ops", count, Kind::LedgerWithoutSyncs);
        row(count > cap ? "peer: removeBookmarkForPath (cap)" : "peer: removeBookmarkForPath", count,
            Kind::Old);
    }
    if (sizes.back() > cap) {
        std::printf(
            "(the peer at N > %d: the hand-over over all N items plus the mean of its first %d removals, "
            "from the longest lists; a whole job's removals average about half of that)\n",
            cap, cap);
    }

    const auto perItem = [&](int count, Kind kind) { return median(figures[{count, kind}].perItemMs); };
    for (const int count : sizes) {
        const double ledger = perItem(count, Kind::Ledger);
        const double without = perItem(count, Kind::LedgerWithoutSyncs);
        const double syncMs = median(figures[{count, Kind::Ledger}].syncMsPerItem);
        std::printf("N=%-6d ledger / peer %.4f; syncs: %.4f of %.4f ms per item in the sync calls (%.0f%%), "
                    "without them %.4f ms (%.0f%% less)\n",
            count, ledger / perItem(count, Kind::Old), syncMs, ledger, 100 * syncMs / ledger, without,
            100 * (ledger - without) / ledger);
    }
    const int smallest = sizes.front();
    const int largest = sizes.back();
    const double ratio = perItem(largest, Kind::Ledger) / perItem(smallest, Kind::Ledger);
    const bool flat = ratio <= kFlatWithin;
    std::printf(
        "ratio ledger per item N=%d / N=%d: %.4f (without syncs %.4f; peer %.4f) -> %s (flat within %.1fx)\n",
        largest, smallest, ratio,
        perItem(largest, Kind::LedgerWithoutSyncs) / perItem(smallest, Kind::LedgerWithoutSyncs),
        perItem(largest, Kind::Old) / perItem(smallest, Kind::Old), flat ? "PASS" : "FAIL", kFlatWithin);
    for (const int count : sizes) {
        if (count != smallest && count != largest) {
            std::printf("ratio ledger per item N=%d / N=%d: %.4f (without syncs %.4f)\n", largest, count,
                perItem(largest, Kind::Ledger) / perItem(count, Kind::Ledger),
                perItem(largest, Kind::LedgerWithoutSyncs) / perItem(count, Kind::LedgerWithoutSyncs));
        }
    }
    std::printf("(%.0f s in all)\n", double(elapsed.elapsed()) / 1000);
    if (!ok) {
        std::printf("ledger_bench: a run went wrong (see above)\n");
        return 1;
    }
    return !flat && qEnvironmentVariable("BENCH_STRICT") == QLatin1String("1") ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 5 && args[0] == QLatin1String("--measure")) {
        return measureMain(args[1], args[2], args[3].toInt(), args[4].toInt());
    }
    if (args.isEmpty() || args[0].startsWith(QLatin1Char('-'))) {
        std::fprintf(stderr, "usage: ledger_bench FOLDER [ROUNDS] [CAP] [N...]\n");
        return 2;
    }
    const int rounds = args.size() > 1 ? std::clamp(args[1].toInt(), 1, 99) : 3;
    const int cap = args.size() > 2 ? std::max(1, args[2].toInt()) : 300;
    std::vector<int> sizes;
    for (qsizetype i = 3; i < args.size(); ++i) {
        if (const int count = args[i].toInt(); count > 0) {
            sizes.push_back(count);
        }
    }
    if (sizes.empty()) {
        sizes = {100, 1000, 10000};
    }
    return roundsMain(app.applicationFilePath(), QDir(args[0]).absolutePath(), rounds, cap, sizes);
}
