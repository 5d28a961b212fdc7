#include "core/AgentHarness.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

// The real Agent against the RADOS Gateway where hand-overs meet: a cancel
// and a new hand-over of the same meeting, two hand-overs of one meeting, a
// cancel before the Agent ends, kills at any moment on a slow disk. A main
// app links again after every start, as the real one does.
namespace qv::test {
namespace {

class RgwHandOvers : public RgwTest
{
protected:
    // Multipart above 5 MiB in parts of 5 MiB; `rate` bytes per second at most (0: none).
    QProcessEnvironment environment(qint64 rate = 0, int itemsInFlight = 1, const QString& endpoint = {}) const
    {
        QProcessEnvironment environment = bucketEnvironment(
            endpoint.isEmpty() ? rgw->httpEndpoint() : endpoint, bucket, rgw->accessKeyId(), rgw->secret());
        environment.insert(QStringLiteral("QUORVANDEL_S3_MULTIPART_THRESHOLD"), QStringLiteral("5MiB"));
        environment.insert(QStringLiteral("QUORVANDEL_S3_PART_SIZE"), QStringLiteral("5MiB"));
        environment.insert(QStringLiteral("QUORVANDEL_S3_ITEMS_IN_FLIGHT"), QString::number(itemsInFlight));
        if (rate > 0) {
            environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QString::number(rate));
        }
        return environment;
    }

    // A slow disk: every fsync waits.
    static void slowDisk(QProcessEnvironment& environment, int delayMs)
    {
        preloadInto(environment, QStringLiteral(QV_SLOW_FSYNC_LIBRARY));
        environment.insert(QStringLiteral("QV_SLOW_FSYNC_MS"), QString::number(delayMs));
    }

    // A file of random bytes; its digest as the gateway's reader gives it.
    QString file(const QString& name, qint64 size, quint32 seed)
    {
        const QByteArray bytes = randomBytes(size, seed);
        const QString path = writeFile(home.file(QStringLiteral("files/") + name), bytes);
        digests.insert(path, digestOf(bytes));
        return path;
    }

    // How many objects of the meeting hold each file's bytes.
    QHash<QString, int> copiesByFile(const QString& meetingID) const
    {
        const QStringList keys = rgw->keys(bucket, QStringLiteral("users/u1/meetings/%1/").arg(meetingID));
        const QStringList stored = rgw->objectDigests(bucket, keys);
        QHash<QString, int> copies;
        for (auto it = digests.constBegin(); it != digests.constEnd(); ++it) {
            copies.insert(it.key(), int(stored.count(it.value())));
        }
        return copies;
    }

    // The files the main app heard stored, over all its links.
    void noteReports(const MainAppPeer& app)
    {
        for (const ReceivedCall& call : app.calls()) {
            if (call.selector == QLatin1String("uploadSucceeded:")) {
                reported.insert(call.arguments.value(QStringLiteral("uploadSucceeded"))
                                    .toMap()
                                    .value(QAgentUploadSourcePathKey)
                                    .toString());
            }
        }
    }

    QString bookmarkFile(const QString& jobKey) const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadContent/") + jobKey);
    }

    ScratchHome home;
    QHash<QString, QString> digests; // path -> "SIZE SHA256"
    QSet<QString> reported;
};

// A cancel, and at once a new hand-over of the same meeting: the cancelled
// job's clean-up, which ends after the new job has begun, touches nothing of
// the new job. The new file is stored and reported; the cancelled one is gone.
TEST_F(RgwHandOvers, ACancelThenANewHandOverOfTheSameMeetingLeavesTheNewJobAlone)
{
    const QString cancelled = file(QStringLiteral("cancelled.mov"), 20 << 20, 1);
    const QString kept = file(QStringLiteral("kept.mov"), 20 << 20, 2);
    // 2 MiB/s: the first upload is open for 10 s, which even a slowly
    // answered listing of the gateway's uploads sees.
    AgentRun agent(home, environment(2 << 20));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());
    app.client().uploadContent({fileItem(cancelled)}, QStringLiteral("u1"), QStringLiteral("m1"));
    ASSERT_TRUE(waitFor([&] { return !rgw->uploads(bucket).isEmpty(); }, 30000))
        << agent.output().toStdString();
    app.client().cancelUploadForMeetingID(QStringLiteral("m1"));
    app.client().uploadContent({fileItem(kept)}, QStringLiteral("u1"), QStringLiteral("m1"));

    ASSERT_TRUE(waitFor(
        [&] {
            noteReports(app);
            return reported.contains(kept) || app.selectors().contains(QStringLiteral("uploadFailed:"));
        },
        120000))
        << agent.output().toStdString();
    EXPECT_FALSE(app.selectors().contains(QStringLiteral("uploadFailed:"))) << agent.output().toStdString();
    EXPECT_TRUE(reported.contains(kept));
    EXPECT_FALSE(reported.contains(cancelled));
    EXPECT_TRUE(waitFor([&] { return copiesByFile(QStringLiteral("m1")).value(cancelled) == 0; }, 20000))
        << "the cancelled file stays stored";
    EXPECT_EQ(copiesByFile(QStringLiteral("m1")).value(kept), 1);
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(bookmarkFile(QStringLiteral("u1+m1"))));
}

// Two hand-overs of one meeting, killed while both run: after the restart
// every file of both is stored once and the main app, linked again, hears of
// each.
TEST_F(RgwHandOvers, TwoHandOversOfOneMeetingKilledAndRestartedLoseAndRepeatNothing)
{
    QVariantList first;
    QVariantList second;
    for (int i = 0; i < 4; ++i) {
        first << fileItem(
            file(QStringLiteral("first %1.bin").arg(i), i % 2 ? 6 << 20 : 300 << 10, quint32(10 + i)));
        second << fileItem(
            file(QStringLiteral("second %1.bin").arg(i), i % 2 ? 300 << 10 : 6 << 20, quint32(20 + i)));
    }
    {
        AgentRun agent(home, environment(6 << 20));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.isConnected());
        app.client().uploadContent(first, QStringLiteral("u1"), QStringLiteral("m1"));
        app.client().uploadContent(second, QStringLiteral("u1"), QStringLiteral("m1"));
        ASSERT_TRUE(waitFor(
            [&] {
                noteReports(app);
                return reported.size() >= 2;
            },
            60000))
            << agent.output().toStdString();
        agent.signal(SIGKILL);
        ASSERT_FALSE(agent.waitForExit().has_value());
        noteReports(app);
    }
    ASSERT_LT(reported.size(), 8) << "the kill came too late to cut anything short";
    AgentRun again(home, environment());
    ASSERT_TRUE(again.waitUntilServing()) << again.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(waitFor(
        [&] {
            noteReports(app);
            return reported.size() == 8 && !QFile::exists(bookmarkFile(QStringLiteral("u1+m1")));
        },
        120000))
        << reported.size() << " of 8 reported\n"
        << again.output().toStdString();
    for (auto [path, copies] : copiesByFile(QStringLiteral("m1")).asKeyValueRange()) {
        EXPECT_EQ(copies, 1) << path.toStdString();
    }
    EXPECT_FALSE(app.selectors().contains(QStringLiteral("uploadFailed:")));
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
}

// A cancel, then the Agent ends at once (SIGTERM, as at a logout): the next
// start sends nothing of the cancelled job and deletes what it had stored.
TEST_F(RgwHandOvers, ACancelledJobIsNotSentAfterTheAgentEndedAndStarted)
{
    QVariantList items;
    for (int i = 0; i < 3; ++i) {
        items << fileItem(file(QStringLiteral("note %1.bin").arg(i), 6 << 20, quint32(30 + i)));
    }
    {
        AgentRun agent(home, environment(6 << 20));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));
        ASSERT_TRUE(waitFor(
            [&] {
                noteReports(app);
                return !reported.isEmpty();
            },
            60000))
            << agent.output().toStdString();
        app.client().cancelUploadForMeetingID(QStringLiteral("m1"));
        ASSERT_TRUE(app.waitForCall(QStringLiteral("uploadCancelled:")).has_value());
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
    AgentRun again(home, environment());
    ASSERT_TRUE(again.waitUntilServing()) << again.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    // Whatever the start still had to delete is gone within a few seconds.
    EXPECT_TRUE(waitFor(
        [&] {
            const QHash<QString, int> copies = copiesByFile(QStringLiteral("m1"));
            return std::all_of(copies.begin(), copies.end(), [](int n) { return n == 0; });
        },
        20000))
        << again.output().toStdString();
    QThread::msleep(1500);
    for (auto [path, copies] : copiesByFile(QStringLiteral("m1")).asKeyValueRange()) {
        EXPECT_EQ(copies, 0) << path.toStdString() << " was stored against the cancel";
    }
    EXPECT_FALSE(again.output().contains(QStringLiteral("uploadPath:to:"))) << again.output().toStdString();
    EXPECT_TRUE(rgw->uploads(bucket).isEmpty()) << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(bookmarkFile(QStringLiteral("u1+m1"))));
    noteReports(app);
    EXPECT_FALSE(app.selectors().contains(QStringLiteral("uploadSucceeded:")))
        << "a cancelled job's report reached the main app";
}

// A cancel after many files were stored deletes every one of them, a few
// requests at a time, oldest first.
TEST_F(RgwHandOvers, ACancelDeletesEveryFileItsJobStored)
{
    QVariantList items;
    for (int i = 0; i < 14; ++i) {
        items << fileItem(file(QStringLiteral("page %1.bin").arg(i), 64 << 10, quint32(70 + i)));
    }
    items << fileItem(file(QStringLiteral("last.mov"), 20 << 20, 90));
    // 1 MiB/s: the small files are stored within about a second, while the
    // last one takes 20 s, so the cancel finds the job running.
    AgentRun agent(home, environment(1 << 20, 4));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    app.client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));
    ASSERT_TRUE(waitFor([&] { return rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).size() >= 12; }, 60000))
        << agent.output().toStdString();
    app.client().cancelUploadForMeetingID(QStringLiteral("m1"));
    EXPECT_TRUE(waitFor([&] { return rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).isEmpty(); }, 30000))
        << rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000));
    EXPECT_EQ(agent.logMessages().filter(QStringLiteral("deletion failure")).size(), 0);
}

// A PUT that the gateway applied but whose answer was lost: the retry asks
// the gateway (HEAD, and the file's own MD5 against the object's ETag) and
// reports the file stored without sending it again; there is one object.
TEST_F(RgwHandOvers, AStoredFileWhoseAnswerWasLostIsAskedAboutAndNotSentAgain)
{
    S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    const QString note = file(QStringLiteral("note.bin"), 300 << 10, 50);
    QProcessEnvironment environment = this->environment(0, 1, proxy.endpoint());
    environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("300"));
    proxy.dropAnswers("PUT", "/meetings/m1/", 1, 1);
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    app.client().uploadContent({fileItem(note)}, QStringLiteral("u1"), QStringLiteral("m1"));
    ASSERT_TRUE(waitFor(
        [&] {
            noteReports(app);
            return reported.contains(note);
        },
        60000))
        << agent.output().toStdString();
    EXPECT_EQ(proxy.requests("PUT", "/meetings/m1/").size(), 1) << "the file was sent again";
    EXPECT_EQ(proxy.requests("HEAD", "/meetings/m1/").size(), 1);
    EXPECT_EQ(copiesByFile(QStringLiteral("m1")).value(note), 1);
    EXPECT_EQ(rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).size(), 1);
}

// Four items in flight, the first far larger than the others, so that it
// ends last: the main app hears of each item once, in the list's order, a
// file gone before its turn failing in its place, and the bookmark file only
// ever loses the head of its list.
TEST_F(RgwHandOvers, FourInFlightReachTheMainAppAndLeaveTheBookmarkFileInTheListsOrder)
{
    const QStringList paths {file(QStringLiteral("first.mov"), 12 << 20, 50),
        file(QStringLiteral("second.bin"), 200 << 10, 51), file(QStringLiteral("gone.bin"), 10, 52),
        file(QStringLiteral("third.bin"), 200 << 10, 53), file(QStringLiteral("fourth.bin"), 200 << 10, 54)};
    QVariantList items;
    for (const QString& path : paths) {
        items << fileItem(path);
    }
    QFile::remove(paths[2]);
    digests.remove(paths[2]);
    QStringList listed {paths[0], paths[1], paths[3], paths[4]};
    AgentRun agent(home, environment(4 << 20, 4));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());
    app.client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));

    // Every listing of the bookmark file seen while the job runs.
    const QString listFile = bookmarkFile(QStringLiteral("u1+m1"));
    QList<QStringList> listings;
    QStringList sequence;
    QList<float> percents;
    ASSERT_TRUE(waitFor(
        [&] {
            QStringList now;
            if (const auto list = plist::readFile(listFile)) {
                for (const QVariant& entry : list->toList()) {
                    now << bookmark::resolve(entry.toByteArray()).value_or(QStringLiteral("?"));
                }
            }
            if (listings.isEmpty() || listings.last() != now) {
                listings << now;
            }
            sequence.clear();
            percents.clear();
            for (const ReceivedCall& call : app.calls()) {
                for (const char* kind : {"uploadSucceeded", "uploadFailed"}) {
                    if (call.selector == QLatin1String(kind) + QLatin1Char(':')) {
                        const QVariantMap report = call.arguments.value(QLatin1String(kind)).toMap();
                        sequence << QLatin1String(kind) + QLatin1Char(' ')
                                + report.value(QAgentUploadSourcePathKey).toString();
                        percents << report.value(QAgentUploadProgressPercentDoneKey).toFloat();
                    }
                }
            }
            return sequence.size() >= paths.size() && !QFile::exists(listFile);
        },
        60000))
        << sequence.join(QLatin1Char('\n')).toStdString() << '\n'
        << agent.output().toStdString();
    QStringList expected;
    for (const QString& path : paths) {
        expected << (path == paths[2] ? QStringLiteral("uploadFailed ") : QStringLiteral("uploadSucceeded "))
                + path;
    }
    EXPECT_EQ(sequence, expected);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "a report's progress went back";
    EXPECT_GE(listings.size(), 3) << "the list was seen whole and shorter";
    for (const QStringList& listing : std::as_const(listings)) {
        EXPECT_EQ(listing, listed.mid(listed.size() - listing.size()))
            << "listed: " << listing.join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_TRUE(listings.contains(listed));
    for (auto [path, copies] : copiesByFile(QStringLiteral("m1")).asKeyValueRange()) {
        EXPECT_EQ(copies, 1) << path.toStdString();
    }
}

// Reports held back for their turn stay in the Agent: a main app that links
// meanwhile does not hear them early, and after a cancel no main app hears
// them at all.
TEST_F(RgwHandOvers, ReportsHeldBackForTheirTurnGoNowhereEarlyNorAfterACancel)
{
    // At 2 MiB/s the first file takes some 20 s: on a loaded machine too, it
    // is still on its way when the test has linked again and cancelled.
    const QString first = file(QStringLiteral("first.mov"), 40 << 20, 60);
    const QVariantList items {fileItem(first), fileItem(file(QStringLiteral("second.bin"), 200 << 10, 61)),
        fileItem(file(QStringLiteral("third.bin"), 200 << 10, 62))};
    AgentRun agent(home, environment(2 << 20, 4));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    auto app = std::make_unique<MainAppPeer>(AgentRun::socketPath(home));
    ASSERT_TRUE(app->isConnected());
    app->client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));
    // The two small files are stored; the first is still on its way.
    ASSERT_TRUE(waitFor(
        [&] { return rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).size() == 2; }, 30000))
        << agent.output().toStdString();
    ASSERT_FALSE(app->selectors().contains(QStringLiteral("uploadSucceeded:")));
    // Each new link is told what was kept for it, right after readyForAppUploads.
    const auto linkAgain = [&] {
        app = std::make_unique<MainAppPeer>(AgentRun::socketPath(home));
        EXPECT_TRUE(app->waitForCall(QStringLiteral("readyForAppUploads")).has_value());
        waitFor([] { return false; }, 500);
    };
    linkAgain();
    EXPECT_FALSE(app->selectors().contains(QStringLiteral("uploadSucceeded:")))
        << "a report went before its turn";
    app->client().cancelUploadForMeetingID(QStringLiteral("m1"));
    ASSERT_TRUE(app->waitForCall(QStringLiteral("uploadCancelled:")).has_value());
    linkAgain();
    EXPECT_FALSE(app->selectors().contains(QStringLiteral("uploadSucceeded:")))
        << "a cancelled job's report reached the main app";
    EXPECT_TRUE(
        waitFor([&] { return rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).isEmpty(); }, 30000))
        << "what the cancelled job stored stays";
}

// SIGKILLs at random moments on a slow disk, four items in flight, files that
// go up in parts among them: every file ends up stored exactly once and
// reported at least once, no upload stays open and no list stays behind.
TEST_F(RgwHandOvers, KillsAtRandomMomentsOnASlowDiskLoseAndRepeatNothing)
{
    const int kills
        = qEnvironmentVariableIntValue("QV_KILLS") > 0 ? qEnvironmentVariableIntValue("QV_KILLS") : 20;
    QVariantList items;
    for (int i = 0; i < 24; ++i) {
        items << fileItem(
            file(QStringLiteral("item %1.bin").arg(i), i % 6 == 0 ? 11 << 20 : 200 << 10, quint32(40 + i)));
    }
    // 2 MiB/s: the files need far more time than 20 runs between kills give them.
    QProcessEnvironment slow = environment(2 << 20, 4);
    slowDisk(slow, 30);
    QRandomGenerator random(quint32(qEnvironmentVariableIntValue("QV_KILL_SEED") + 1));
    bool handedOver = false;
    int killed = 0;
    for (; killed < kills && (reported.size() < 24 || !handedOver); ++killed) {
        AgentRun agent(home, slow);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        if (!handedOver) {
            app.client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));
            handedOver = true;
        }
        // A moment anywhere from before the first request to well into the job.
        waitFor([&] { return false; }, int(random.bounded(100, 1500)));
        agent.signal(SIGKILL);
        ASSERT_FALSE(agent.waitForExit().has_value()) << "killed, not ended";
        noteReports(app);
    }
    AgentRun last(home, slow);
    ASSERT_TRUE(last.waitUntilServing()) << last.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(waitFor(
        [&] {
            noteReports(app);
            return reported.size() == 24 && !QFile::exists(bookmarkFile(QStringLiteral("u1+m1")));
        },
        180000))
        << reported.size() << " of 24 reported after " << killed << " kills\n"
        << last.output().toStdString();
    std::cout << killed << " kills\n";
    EXPECT_EQ(killed, kills) << "the job ended before the last kill";
    for (auto [path, copies] : copiesByFile(QStringLiteral("m1")).asKeyValueRange()) {
        EXPECT_EQ(copies, 1) << path.toStdString();
    }
    EXPECT_EQ(rgw->keys(bucket, QStringLiteral("users/u1/meetings/m1/")).size(), 24)
        << "objects no report names";
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 30000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QDir(home.file(QStringLiteral("data/com.quorvandel/UploadContent")))
                    .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    // Of the temporary folder only the running Agent's own run folder is left, empty.
    const QString uploads = home.file(QStringLiteral("tmp/quorvandel-%1/uploads").arg(::getuid()));
    const QStringList runs = QDir(uploads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_LE(runs.size(), 1) << runs.join(QLatin1Char(' ')).toStdString();
    for (const QString& run : runs) {
        EXPECT_TRUE(QDir(uploads + QLatin1Char('/') + run).isEmpty()) << run.toStdString();
    }
}

// A create whose answer was lost leaves an upload on the service that no
// record names: before the file goes again, it is found and aborted.
TEST_F(RgwHandOvers, AnUploadWhoseCreateAnswerWasLostIsFoundAndAborted)
{
    S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    const QString recording = file(QStringLiteral("recording.mov"), 11 << 20, 60);
    QProcessEnvironment environment = this->environment(0, 1, proxy.endpoint());
    environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("300"));
    proxy.dropAnswers("POST", "?uploads", 1, 1);
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    app.client().uploadContent({fileItem(recording)}, QStringLiteral("u1"), QStringLiteral("m1"));
    ASSERT_TRUE(waitFor(
        [&] {
            noteReports(app);
            return reported.contains(recording);
        },
        60000))
        << agent.output().toStdString();
    EXPECT_EQ(proxy.requests("POST", "?uploads").size(), 2);
    EXPECT_EQ(copiesByFile(QStringLiteral("m1")).value(recording), 1);
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
        << "the upload whose id was lost stays open: " << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace qv::test
