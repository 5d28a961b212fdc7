#include "core/AgentHarness.h"
#include "core/QAgent.h"
#include "core/Services.h"
#include "core/UploadCoordinator.h"
#include "foundation/Uuid.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "statusmenu/StatusItem.h"
#include "support/LoopbackHttpServer.h"
#include "support/S3Server.h"
#include "upload/QAgentUpload.h"
#include "upload/storage/S3Client.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalServer>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>
#include <type_traits>

namespace qv::test {
namespace {

constexpr auto kShortRetry = std::chrono::milliseconds(300);

QVariantMap screenNote(int id)
{
    return {{QAgentUploadSourceScreenNoteIDKey, id},
        {QAgentUploadSourceScreenNoteDataKey, QByteArray(5000, 'n')}};
}

// Base brings the storage server, or none for the tests whose jobs store nothing.
template<class Base> class CoordinationFixture : public Base
{
protected:
    static Settings storageSettings()
    {
        if constexpr (std::is_same_v<Base, S3ServerTest>) {
            return Base::s_server->settings();
        } else {
            // Nobody listens there.
            return localStorageSettings(QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()));
        }
    }

    // The Agent, started and linked to a main app; its jobs store through `storage`.
    void startAgent(bool refusedBySever = false, std::chrono::milliseconds retryDelay = kShortRetry,
        const char* reachability = "unreachable")
    {
        Settings settings = storageSettings();
        settings.set(QStringLiteral("network.reachability"), QLatin1String(reachability));
        if (refusedBySever) {
            settings.set(QStringLiteral("s3.secret_access_key"), QStringLiteral("not-the-secret"));
        }
        for (const auto& [key, value] : std::as_const(moreSettings)) {
            settings.set(key, value);
        }
        services = std::make_unique<Services>(settings);
        QAgent::Options options;
        options.endApplication = [this](int code) { endedWith = code; };
        options.uploadRetryDelay = retryDelay;
        agent = std::make_unique<QAgent>(*services, std::move(options));
        agent->applicationDidFinishLaunching();
        app = std::make_unique<MainAppPeer>(AgentRun::socketPath(home));
        ASSERT_TRUE(app->waitForCall(QStringLiteral("agentCanTerminate:")));
    }

    QList<QVariantMap> argumentsOf(const char* selector) const
    {
        QList<QVariantMap> found;
        for (const ReceivedCall& call : app->calls()) {
            if (call.selector == QLatin1String(selector)) {
                found << call.arguments;
            }
        }
        return found;
    }
    // The agentCanTerminate: values after the one the connection brought.
    QList<bool> canTerminateNotices() const
    {
        QList<bool> values;
        for (const QVariantMap& arguments : argumentsOf("agentCanTerminate:").mid(1)) {
            values << arguments.value(QStringLiteral("agentCanTerminate")).toBool();
        }
        return values;
    }
    QString bookmarkFile(const char* jobKey) const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadContent/") + QLatin1String(jobKey));
    }

    ScratchHome home;
    // Set on the settings startAgent() makes.
    QList<QPair<QString, QString>> moreSettings;
    std::unique_ptr<Services> services;
    std::optional<int> endedWith;
    std::unique_ptr<QAgent> agent;
    std::unique_ptr<MainAppPeer> app;
};

using UploadCoordinationTest = CoordinationFixture<S3ServerTest>;
using UploadCoordinationOfflineTest = CoordinationFixture<::testing::Test>;

TEST_F(UploadCoordinationTest, AHandOverRunsAtOnceAndTheAgentEndsAfterItWhenAsked)
{
    startAgent();
    const QString file = writeFile(home.file(QStringLiteral("minutes.txt")), QByteArray(300000, 'm'));
    agent->uploadContent({fileItem(file), screenNote(7)}, QStringLiteral("u1"), QStringLiteral("m1"));
    EXPECT_TRUE(agent->isUploading());
    // The tray icon's tooltip tells of the running upload, and of none once it is done.
    const auto toolTip = [&] { return agent->statusItem()->statusItem()->toolTip(); };
    EXPECT_TRUE(toolTip().contains(QStringLiteral("Uploading Files - "))) << toolTip().toStdString();
    EXPECT_EQ(agent->uploadCoordinator().jobCount(), 1u);
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m1"))->userIDAndMeetingID(), QStringLiteral("u1+m1"));
    agent->terminateWhenPossible();
    EXPECT_FALSE(endedWith) << "a job is running";

    ASSERT_TRUE(waitFor([&] { return endedWith.has_value(); }));
    EXPECT_EQ(*endedWith, 0);
    EXPECT_TRUE((agent->uploadCoordinator().jobCount() == 0));
    EXPECT_FALSE(agent->isUploading());
    EXPECT_EQ(toolTip(), QStringLiteral("Quorvandel"));
    ASSERT_TRUE(waitFor([&] { return argumentsOf("uploadSucceeded:").size() == 2; }));
    const QList<QVariantMap> reports = argumentsOf("uploadSucceeded:");
    EXPECT_EQ(
        reports[0].value(QStringLiteral("uploadSucceeded")).toMap().value(QAgentUploadSourcePathKey), file);
    EXPECT_EQ(
        reports[1].value(QStringLiteral("uploadSucceeded")).toMap().value(QAgentUploadScreenNoteIDKey), 7);
    ASSERT_TRUE(waitFor([&] { return canTerminateNotices().size() == 2; }));
    EXPECT_EQ(canTerminateNotices(), (QList<bool> {false, true}));
}

TEST_F(UploadCoordinationOfflineTest, IDsThatCannotBecomeNamesFailEveryItemAndMakeNoJob)
{
    startAgent();
    const QString file = writeFile(home.file(QStringLiteral("a.txt")), "a");
    struct Case
    {
        const char* user;
        const char* meeting;
        const char* reason;
    };
    const Case cases[] = {
        {"", "m1", "The user ID cannot be used: the ID is empty."},
        {"u1/..", "m1", "The user ID cannot be used: the ID contains \"/\"."},
        {"u1", "..", "The meeting ID cannot be used: the ID \"..\" names a folder."},
        {"u1", "m+1", "The meeting ID cannot be used: the ID contains \"+\"."},
    };
    qsizetype seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        agent->uploadContent(
            {fileItem(file), screenNote(1)}, QLatin1String(c.user), QLatin1String(c.meeting));
        EXPECT_TRUE((agent->uploadCoordinator().jobCount() == 0));
        ASSERT_TRUE(waitFor([&] { return argumentsOf("uploadFailed:").size() == seen + 2; }));
        for (const QVariantMap& arguments : argumentsOf("uploadFailed:").mid(seen)) {
            const QVariantMap report = arguments.value(QStringLiteral("uploadFailed")).toMap();
            EXPECT_EQ(report.value(report::errorLocalizedDescription), QLatin1String(c.reason));
            EXPECT_EQ(report.value(report::errorCode).toLongLong(), HttpErrorCode::kUnknown);
            EXPECT_EQ(report.value(QAgentUploadUUIDKey), QLatin1String(c.meeting));
        }
        seen += 2;
    }
    EXPECT_EQ(argumentsOf("uploadFailed:")[0]
                  .value(QStringLiteral("uploadFailed"))
                  .toMap()
                  .value(QAgentUploadSourcePathKey),
        file);
    EXPECT_TRUE(QDir(home.file(QStringLiteral("data/com.quorvandel/UploadContent")))
                    .entryList(QDir::Files | QDir::Hidden)
                    .isEmpty());
    app->sync();
    EXPECT_TRUE(canTerminateNotices().isEmpty()) << "no job, so nothing to say";
}

TEST_F(UploadCoordinationTest, ARetryHandsOverWhatIsStillListedAndTheWaitingJobLeaves)
{
    startAgent(/*refusedBySever=*/true);
    const QString file = writeFile(home.file(QStringLiteral("a.txt")), "a");
    agent->uploadContent({fileItem(file), screenNote(1)}, QStringLiteral("u1"), QStringLiteral("m1"));
    QAgentUpload* first = agent->uploadWithUUID(QStringLiteral("m1"));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitFor([&] { return first->isWaitingForRetry(); }));
    EXPECT_FALSE(agent->isUploading()) << "a job waiting for its retry sends nothing";
    EXPECT_EQ(first->retryTimerType(), Qt::PreciseTimer) << "a coarse timer fires up to 5 % early";

    // The retry: a new job for the listed file only; the waiting one has left.
    ASSERT_TRUE(waitFor([&] { return agent->uploadWithUUID(QStringLiteral("m1")) != first; }));
    ASSERT_EQ(agent->uploadCoordinator().jobCount(), 1u);
    QAgentUpload* second = agent->uploadWithUUID(QStringLiteral("m1"));
    ASSERT_NE(second, nullptr);

    // Cancelled while it waits for its own retry: no further job comes.
    ASSERT_TRUE(waitFor([&] { return second->isWaitingForRetry(); }));
    EXPECT_EQ(second->failedContent.size(), 1) << "the screen note is not retried";
    agent->cancelUploadForMeetingID(QStringLiteral("m1"));
    EXPECT_TRUE((agent->uploadCoordinator().jobCount() == 0));
    EXPECT_FALSE(QFile::exists(bookmarkFile("u1+m1")));
    waitFor([] { return false; }, int(kShortRetry.count()) * 3);
    EXPECT_TRUE((agent->uploadCoordinator().jobCount() == 0));
    app->sync();
    EXPECT_EQ(argumentsOf("uploadCancelled:").size(), 1);
    EXPECT_EQ(argumentsOf("uploadCancelled:")[0].value(QStringLiteral("uploadCancelled")),
        QVariantMap({{QAgentUploadUUIDKey, QStringLiteral("m1")}}));
    // Each wait lets the Agent end; the retry's new pass withholds it again.
    EXPECT_EQ(canTerminateNotices(), (QList<bool> {false, true, false, true, true}));
    EXPECT_EQ(argumentsOf("uploadFailed:").size(), 3) << "two failures of the first pass, one of the retry";
}

TEST_F(UploadCoordinationTest, AJobWithNothingLeftToRetryLeavesAtOnceAndAWaitingEndHappens)
{
    // Screen notes are not retried: the job does not wait out its retry delay.
    startAgent(/*refusedBySever=*/true, std::chrono::hours(1));
    agent->uploadContent({screenNote(1)}, QStringLiteral("u1"), QStringLiteral("m1"));
    agent->terminateWhenPossible();
    EXPECT_FALSE(endedWith);
    ASSERT_TRUE(waitFor([&] { return endedWith.has_value(); }));
    ASSERT_TRUE(waitFor([&] { return !argumentsOf("uploadFailed:").isEmpty(); }));
    EXPECT_TRUE((agent->uploadCoordinator().jobCount() == 0));
    ASSERT_TRUE(waitFor([&] { return canTerminateNotices().size() == 2; }));
    EXPECT_EQ(canTerminateNotices(), (QList<bool> {false, true}));
}

// A job that only waits for its retry keeps its files for the next start and
// does not keep the Agent from ending.
TEST_F(UploadCoordinationTest, AJobWaitingForItsRetryLetsAWaitingEndHappen)
{
    startAgent(/*refusedBySever=*/true, std::chrono::hours(1));
    const QString file = writeFile(home.file(QStringLiteral("a.txt")), "a");
    agent->uploadContent({fileItem(file)}, QStringLiteral("u1"), QStringLiteral("m1"));
    agent->terminateWhenPossible();
    EXPECT_FALSE(endedWith) << "the job runs";
    ASSERT_TRUE(waitFor([&] { return endedWith.has_value(); }));
    EXPECT_EQ(*endedWith, 0);
    QAgentUpload* waiting = agent->uploadWithUUID(QStringLiteral("m1"));
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(waiting->isWaitingForRetry());
    EXPECT_EQ(agent->uploadCoordinator().jobCount(), 1u);
    EXPECT_FALSE(agent->isUploading());
    EXPECT_EQ(agent->statusItem()->statusItem()->toolTip(), QStringLiteral("Quorvandel"));
    EXPECT_TRUE(QFile::exists(bookmarkFile("u1+m1")));
    ASSERT_TRUE(waitFor([&] { return canTerminateNotices().size() == 2; }));
    EXPECT_EQ(canTerminateNotices(), (QList<bool> {false, true}));
}

TEST_F(UploadCoordinationTest, ACancellationReachesEveryListedJobOfItsMeetingOnly)
{
    startAgent(/*refusedBySever=*/true, std::chrono::hours(1));
    const QString a = writeFile(home.file(QStringLiteral("a.txt")), "a");
    const QString b = writeFile(home.file(QStringLiteral("b.txt")), "b");
    const QString c = writeFile(home.file(QStringLiteral("c.txt")), "c");
    agent->uploadContent({fileItem(a)}, QStringLiteral("u1"), QStringLiteral("m1"));
    agent->uploadContent({fileItem(b)}, QStringLiteral("u1"), QStringLiteral("m1"));
    agent->uploadContent({fileItem(c)}, QStringLiteral("u1"), QStringLiteral("m2"));
    ASSERT_EQ(agent->uploadCoordinator().jobCount(), 3u);
    // The bookmark file of the meeting lists the files of both its jobs.
    const QVariantList listed = plist::readFile(bookmarkFile("u1+m1"))->toList();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(bookmark::resolve(listed.value(0).toByteArray()), a);
    EXPECT_EQ(bookmark::resolve(listed.value(1).toByteArray()), b);
    QAgentUpload* other = agent->uploadWithUUID(QStringLiteral("m2"));
    // Every job waits for its retry.
    ASSERT_TRUE(waitFor([&] { return !agent->isUploading(); }));
    EXPECT_TRUE(other->isWaitingForRetry());

    agent->cancelUploadForMeetingID(QStringLiteral("m1"));
    ASSERT_EQ(agent->uploadCoordinator().jobCount(), 1u);
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m1")), nullptr) << "both jobs of m1 went";
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m2")), other);
    EXPECT_TRUE(other->isWaitingForRetry());
    EXPECT_TRUE(QFile::exists(bookmarkFile("u1+m2")));
    EXPECT_FALSE(QFile::exists(bookmarkFile("u1+m1"))) << "the cancelled files stay listed";
    // A cancellation without a job still answers and leaves the list as it is.
    agent->cancelUploadForMeetingID(QStringLiteral("m9"));
    EXPECT_EQ(agent->uploadCoordinator().jobCount(), 1u);
    agent->cancelUploadForMeetingID(QStringLiteral("m2"));
    EXPECT_EQ(agent->uploadCoordinator().jobCount(), 0u);
    agent->cancelUploadForMeetingID(QStringLiteral("m9"));
    app->sync();
    EXPECT_EQ(argumentsOf("uploadCancelled:").size(), 4);
    EXPECT_EQ(canTerminateNotices(), (QList<bool> {false, false, false, true, true, true, true, true}));
}

// The Agent killed while it replaced a job's files leaves their temporaries
// beside them, each a whole copy of the old or the new list. The next start
// continues the job once, not once more under the temporary's name, and clears them.
TEST_F(UploadCoordinationTest, WritesCutShortByAKillMakeNoJobAtTheNextStartAndAreCleared)
{
    const QByteArray aBytes = randomBytes(3000, 41);
    const QByteArray bBytes = randomBytes(3000, 42);
    const QString a = writeFile(home.file(QStringLiteral("a.bin")), aBytes);
    const QString b = writeFile(home.file(QStringLiteral("b.bin")), bBytes);
    const QVariantList list {
        bookmark::make(a, bookmark::Scope::Security), bookmark::make(b, bookmark::Scope::Security)};
    const QString container = home.file(QStringLiteral("data/com.quorvandel/"));
    QStringList leftovers;
    for (const char* folder : {"UploadContent", "UploadProgress", "UploadParts"}) {
        const QString cutShort
            = ownfiles::temporaryTemplate(container + QLatin1String(folder) + QStringLiteral("/u1+m1"))
                  .replace(QStringLiteral("XXXXXX"), QStringLiteral("k3DoP9"));
        ASSERT_TRUE(ownfiles::writePropertyList(cutShort, list));
        leftovers << cutShort;
    }
    ASSERT_TRUE(ownfiles::writePropertyList(bookmarkFile("u1+m1"), list));

    startAgent();
    // (The main app links only after the start: what it is told of these
    // jobs depends on the timing, what is stored does not.)
    ASSERT_TRUE(waitFor([&] { return agent->uploadCoordinator().jobCount() == 0; }));
    const QList<QByteArray> stored = s_server->storedObjects();
    EXPECT_EQ(stored.count(aBytes), 1);
    EXPECT_EQ(stored.count(bBytes), 1);
    for (const QString& leftover : leftovers) {
        EXPECT_FALSE(QFile::exists(leftover)) << leftover.toStdString();
    }
}

// The temporary folder after a few earlier runs: what their planning left
// (folders of runs that ended, the pictures of entries cut short, the
// thumbnail folders and pictures of versions that wrote straight into the
// temporary folder), links among them, and what else lives there: the app
// link's socket folder (without XDG_RUNTIME_DIR it is this folder), a file
// and a folder of the user's. The start removes only planning's leftovers
// and follows no link.
TEST_F(UploadCoordinationOfflineTest, WhatEarlierRunsPlanningLeftGoesAtTheStartAndNothingElse)
{
    const QString tmp = locations::temporaryDir();
    ASSERT_FALSE(tmp.isEmpty());
    const auto uuid = [] { return newUuidString(); };
    const QString outside = home.file(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/keep.txt"), "kept");
    writeFile(outside + QStringLiteral("/Team Photo_thumb.png"), "kept too");

    const QString run = tmp + QStringLiteral("/uploads/") + uuid();
    const QString entry = run + QLatin1Char('/') + uuid();
    writeFile(entry + QStringLiteral("/Team Photo_thumb.png"), "thumbnail");
    const QString note = run + QLatin1Char('/') + uuid();
    writeFile(note + QLatin1Char('/') + uuid() + QStringLiteral(".jpg"), "note");
    writeFile(note + QLatin1Char('/') + uuid() + QStringLiteral(".jpg"), "note thumbnail");
    ASSERT_TRUE(QDir().mkpath(tmp + QStringLiteral("/uploads/") + uuid()));
    ASSERT_TRUE(QFile::link(outside, entry + QStringLiteral("/pictures")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.txt"), run + QStringLiteral("/keep.txt")));
    const QString earlierFolder = uuid();
    writeFile(tmp + QLatin1Char('/') + earlierFolder + QStringLiteral("/Agenda_thumb.png"), "thumbnail");
    writeFile(tmp + QLatin1Char('/') + uuid() + QStringLiteral(".jpg"), "logo");
    // A link named as an earlier version named its folders, to a folder of thumbnails.
    const QString linkedFolder = uuid();
    ASSERT_TRUE(QFile::link(outside, tmp + QLatin1Char('/') + linkedFolder));

    QLocalServer socket;
    ASSERT_TRUE(socket.listen(tmp + QStringLiteral("/com.quorvandel.Agent.socket")));
    writeFile(tmp + QStringLiteral("/com.quorvandel.Agent.socket.instance"), "");
    writeFile(tmp + QStringLiteral("/com.quorvandel.Agent.socket.lock"), "");
    writeFile(tmp + QStringLiteral("/notes.txt"), "the user's");
    const QString usersFolder = uuid();
    writeFile(tmp + QLatin1Char('/') + usersFolder + QStringLiteral("/report.pdf"), "the user's");

    startAgent();
    QStringList left;
    QDirIterator it(tmp, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        left << QDir(tmp).relativeFilePath(it.next());
    }
    left.sort();
    QStringList kept {QStringLiteral("com.quorvandel.Agent.socket"),
        QStringLiteral("com.quorvandel.Agent.socket.instance"),
        QStringLiteral("com.quorvandel.Agent.socket.lock"), QStringLiteral("notes.txt"), usersFolder,
        usersFolder + QStringLiteral("/report.pdf"), linkedFolder, QStringLiteral("uploads")};
    kept.sort();
    EXPECT_EQ(left, kept);
    EXPECT_EQ(readFile(outside + QStringLiteral("/keep.txt")), "kept");
    EXPECT_EQ(readFile(outside + QStringLiteral("/Team Photo_thumb.png")), "kept too");
    EXPECT_TRUE(socket.isListening());
}

// The upper rate follows the meeting the main app reports, for the job in
// flight too, and the link's end ends the meeting; each setting is bounded.
TEST_F(UploadCoordinationOfflineTest, TheUploadRateFollowsTheMeetingOverTheAppLink)
{
    moreSettings = {{QStringLiteral("s3.max_rate"), QStringLiteral("4MiB")},
        {QStringLiteral("s3.max_rate_in_meeting"), QStringLiteral("512k")}};
    startAgent(/*refusedBySever=*/false, std::chrono::hours(1));
    app->client().setInMeeting(true);
    app->sync();
    agent->uploadContent({fileItem(writeFile(home.file(QStringLiteral("a.txt")), "a"))}, QStringLiteral("u1"),
        QStringLiteral("m1"));
    storage::S3Client& storage = services->storage();
    EXPECT_EQ(storage.sendRate(), 512 * 1024) << "a job made in a meeting starts at the meeting's rate";
    app->client().setInMeeting(false);
    app->sync();
    EXPECT_EQ(storage.sendRate(), 4 * 1024 * 1024);
    app->client().setInMeeting(true);
    app->sync();
    EXPECT_EQ(storage.sendRate(), 512 * 1024);
    app->close();
    ASSERT_TRUE(waitFor([&] { return storage.sendRate() == 4 * 1024 * 1024; }));

    // Bounds: below the least, above the most, not a size, none.
    const std::pair<const char*, qint64> cases[] = {
        {"100", storage::kLeastSendRate},
        {"900GiB", storage::kMostSendRate},
        {"fast", 0},
        {"0", 0},
    };
    for (const auto& [text, rate] : cases) {
        Settings settings;
        settings.set(QStringLiteral("s3.max_rate"), QLatin1String(text));
        settings.set(QStringLiteral("s3.max_rate_in_meeting"), QLatin1String(text));
        const storage::S3Config config = storage::S3Config::fromSettings(settings);
        EXPECT_EQ(config.maxRate, rate) << text;
        EXPECT_EQ(config.maxRateInMeeting, rate) << text;
    }
}

// Set in the copy of this program that runs inside a network namespace.
constexpr const char* kInNamespaceVariable = "QV_TEST_IN_NETWORK_NAMESPACE";

// The Agent with the real reachability monitor, in a network namespace of its
// own (made by the test below). The storage service refuses every store, so a
// job waits for a retry an hour away; a large file at the slowest upper rate
// keeps another job running meanwhile.
using UploadCoordinationInNamespaceChild = UploadCoordinationOfflineTest;

TEST_F(UploadCoordinationInNamespaceChild, AWaitingJobRetriesAtOnceWhenTheNetworkComesBack)
{
    if (qEnvironmentVariableIsEmpty(kInNamespaceVariable)) {
        GTEST_SKIP() << "runs inside the network namespace that "
                        "UploadCoordinationOfflineTest.AWaitingJobRetriesAtOnceWhenTheNetworkComesBack makes";
    }
    ASSERT_TRUE(runIp(QStringLiteral("link set lo up")));
    LoopbackHttpServer refusing;
    refusing.answerAll(503, {});
    moreSettings = {{QStringLiteral("s3.endpoint"), refusing.hostAndPort()},
        {QStringLiteral("s3.max_rate"), QStringLiteral("16k")}};
    startAgent(/*refusedBySever=*/false, std::chrono::hours(1), "auto");
    ASSERT_TRUE(waitFor([&] { return agent->reachability()->hasReported(); }));
    ASSERT_FALSE(agent->reachability()->isReachable());
    agent->uploadContent({fileItem(writeFile(home.file(QStringLiteral("a.txt")), "a"))}, QStringLiteral("u1"),
        QStringLiteral("m1"));
    QAgentUpload* first = agent->uploadWithUUID(QStringLiteral("m1"));
    ASSERT_TRUE(waitFor([&] { return first->isWaitingForRetry(); }));
    // 400 KiB at 16 KiB/s: in flight for the rest of the test.
    agent->uploadContent(
        {fileItem(writeFile(home.file(QStringLiteral("big.bin")), QByteArray(400 << 10, 'b')))},
        QStringLiteral("u1"), QStringLiteral("m2"));
    QAgentUpload* running = agent->uploadWithUUID(QStringLiteral("m2"));
    ASSERT_TRUE(running->hasRequestsInFlight());

    // A link without a default route changes nothing.
    if (!runIp(QStringLiteral("link add qv0 type dummy"))) {
        ASSERT_TRUE(runIp(QStringLiteral("link add qv0 type veth peer name qv1")));
        ASSERT_TRUE(runIp(QStringLiteral("link set qv1 up")));
    }
    ASSERT_TRUE(runIp(QStringLiteral("link set qv0 up")));
    ASSERT_TRUE(runIp(QStringLiteral("addr add 10.77.0.2/24 dev qv0")));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m1")), first);

    // Reachable: the retry comes now, not in an hour; the running job goes on.
    ASSERT_TRUE(runIp(QStringLiteral("route add default via 10.77.0.1 dev qv0")));
    ASSERT_TRUE(waitFor([&] { return agent->uploadWithUUID(QStringLiteral("m1")) != first; }, 5000));
    ASSERT_EQ(agent->uploadCoordinator().jobCount(), 2u);
    QAgentUpload* second = agent->uploadWithUUID(QStringLiteral("m1"));
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m2")), running);
    EXPECT_TRUE(running->hasRequestsInFlight());
    ASSERT_TRUE(waitFor([&] { return second->isWaitingForRetry(); }));

    // Unreachable: the new job keeps waiting.
    ASSERT_TRUE(runIp(QStringLiteral("route del default")));
    ASSERT_TRUE(waitFor([&] { return !agent->reachability()->isReachable(); }, 5000));
    waitFor([] { return false; }, 500);
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m1")), second);
    EXPECT_TRUE(second->isWaitingForRetry());

    // Back again: so is the retry.
    ASSERT_TRUE(runIp(QStringLiteral("route add default via 10.77.0.1 dev qv0")));
    ASSERT_TRUE(waitFor([&] { return agent->uploadWithUUID(QStringLiteral("m1")) != second; }, 5000));
    EXPECT_TRUE(waitFor([&] { return argumentsOf("uploadFailed:").size() == 3; })) << "one failure a pass";
    EXPECT_EQ(agent->uploadWithUUID(QStringLiteral("m2")), running);
    EXPECT_TRUE(running->hasRequestsInFlight());
}

TEST_F(UploadCoordinationOfflineTest, AWaitingJobRetriesAtOnceWhenTheNetworkComesBack)
{
    QString output;
    const ChildRun run = runInNetworkNamespace(
        "UploadCoordinationInNamespaceChild.AWaitingJobRetriesAtOnceWhenTheNetworkComesBack",
        kInNamespaceVariable, &output);
    if (run == ChildRun::Skipped) {
        GTEST_SKIP() << "no network namespace can be made here: " << output.toStdString();
    }
    EXPECT_EQ(run, ChildRun::Passed) << output.toStdString();
}

} // namespace
} // namespace qv::test
