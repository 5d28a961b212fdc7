#include "helpers/StatusTexts.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "support/LoopbackHttpServer.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "upload/QAgentUpload.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/UploadFixtures.h"
#include "upload/storage/S3Client.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <type_traits>

namespace qv {
namespace {

using test::LoopbackHttpServer;
using test::randomBytes;
using test::S3Server;
using test::S3ServerTest;
using test::upload::fileItem;

constexpr auto kShortRetry = std::chrono::milliseconds(300);

// The Agent as a job sees it, recording what it hears.
struct RecordingAgent final : QAgentUploadDelegate
{
    QList<QVariantMap> progress, successes, failures, completions;
    QStringList retries;
    int ended = 0;
    qint64 usage = 0;
    qint64 limit = qint64(10) << 30;
    std::function<void(const QVariantMap&)> onProgress, onSuccess, onFailure;
    std::function<void()> onEnded;

    void uploadProgressed(const QVariantMap& record) override
    {
        progress << record;
        if (onProgress) {
            onProgress(record);
        }
    }
    void uploadSucceeded(const QVariantMap& report) override
    {
        successes << report;
        if (onSuccess) {
            onSuccess(report);
        }
    }
    void uploadFailed(const QVariantMap& report) override
    {
        failures << report;
        if (onFailure) {
            onFailure(report);
        }
    }
    void uploadComplete(const QAgentUpload&, const QVariantMap& note) override { completions << note; }
    void uploadTryAgain(const QAgentUpload& job) override { retries << job.userIDAndMeetingID(); }
    void uploadEnded(const QAgentUpload&) override
    {
        ++ended;
        if (onEnded) {
            onEnded();
        }
    }
    qint64 storageUsage() const override { return usage; }
    void setStorageUsage(qint64 bytes) override { usage = bytes; }
    QString storageString() const override { return status::storageString(usage, limit); }
    QString storageStringFromUsedBytes(qint64 bytes) const override
    {
        return status::storageStringFromUsedBytes(bytes, limit);
    }
};

// A job and the Agent it reports to; Base brings the storage server, or none
// for the jobs that store nothing.
template<class Base> class JobFixture : public Base
{
protected:
    static storage::S3Config storageConfig()
    {
        if constexpr (std::is_same_v<Base, S3ServerTest>) {
            return Base::s_server ? Base::s_server->config() : storage::S3Config();
        } else {
            // Nobody listens there.
            return test::localStorageConfig(QStringLiteral("127.0.0.1:%1").arg(test::freeLoopbackPort()));
        }
    }

    std::shared_ptr<QAgentUpload> makeJob(const QVariantList& content, storage::S3Client& storageClient,
        const Clock& clock = Clock::system(), int itemsInFlight = 1)
    {
        auto job = std::make_shared<QAgentUpload>(&agent, content, upload::SharedContainer(Settings()), clock,
            upload::UploadRuntime {&storageClient, kShortRetry, itemsInFlight});
        job->userID = QStringLiteral("u1");
        job->meetingID = QStringLiteral("m7");
        job->saveBookmarkContentToDisk();
        return job;
    }

    // Reads an object back through the HTTP client; status and body.
    std::pair<int, QByteArray> fetch(const QUrl& url) { return test::fetch(http, url); }

    QString bookmarkFile() const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadContent/u1+m7"));
    }
    QString progressFile() const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadProgress/u1+m7"));
    }
    // The local files the job's bookmark file still lists.
    QStringList listedFiles() const
    {
        QStringList paths;
        const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(upload::SharedContainer(Settings()));
        for (const QVariant& item : pending.value(QStringLiteral("u1+m7")).toList()) {
            paths << QAgentUpload::pathFromNormalBookmarkData(
                item.toMap().value(QAgentUploadSourceBookmarkKey))
                         .value_or(QString());
        }
        return paths;
    }

    test::ScratchHome home;
    CurlHttpClient http;
    storage::S3Client client {storageConfig(), http, Clock::system()};
    RecordingAgent agent;
};

using UploadJobTest = JobFixture<S3ServerTest>;
using UploadJobOfflineTest = JobFixture<::testing::Test>;

TEST_F(UploadJobTest, StoresEveryKindOfItemWithItsBytesAndReportsEachOnce)
{
    const QString photo = home.file(QStringLiteral("files/Team Photo.jpg"));
    QDir().mkpath(home.file(QStringLiteral("files")));
    ASSERT_TRUE(test::upload::savePicture(test::upload::quadrantImage(600), photo));
    const QByteArray pdf = "%PDF-1.4\n" + randomBytes(200000, 1) + "\n%%EOF\n";
    const QString pdfPath = test::writeFile(home.file(QStringLiteral("files/Agenda.pdf")), pdf);
    const QByteArray note = randomBytes(50000, 2);
    const QByteArray noteThumb = randomBytes(3000, 3);
    const QByteArray logo = randomBytes(20000, 4);
    const QVariantList content {
        fileItem(photo),
        fileItem(pdfPath),
        QVariantMap {{QAgentUploadSourceScreenNoteIDKey, 41}, {QAgentUploadSourceScreenNoteDataKey, note},
            {QAgentUploadSourceScreenNoteThumbDataKey, noteThumb}},
        QVariantMap {{QAgentUploadSourceLogoIDKey, QStringLiteral("L1")},
            {QAgentUploadSourceLogoDataKey, logo},
            {QAgentUploadSourcePathKey, QStringLiteral("/art/logo_high.png")}},
    };
    agent.usage = 1000;
    auto job = makeJob(content, client);
    ASSERT_TRUE(job->contentThumbnails.contains(photo));
    const QByteArray photoThumb = job->contentThumbnails.value(photo);
    const QByteArray photoBytes = test::readFile(photo);
    job->start();
    EXPECT_TRUE(job->isUploading());
    ASSERT_TRUE(test::waitFor([&] { return !agent.completions.isEmpty() || !agent.failures.isEmpty(); }));
    ASSERT_TRUE(agent.failures.isEmpty()) << describeValue(agent.failures.first()).toStdString();

    ASSERT_EQ(agent.successes.size(), 4);
    EXPECT_EQ(agent.completions, (QList<QVariantMap> {{{QAgentUploadUUIDKey, QStringLiteral("m7")}}}));
    EXPECT_FALSE(job->isUploading());

    const QString base = QStringLiteral("http://%1/quorvandel/").arg(s_server->endpoint());
    const QString uuid = test::upload::kUuid;
    struct Expected
    {
        QByteArray bytes;
        QString keyPattern;
        QByteArray thumbBytes; // empty: no thumbnail part
        QString thumbPattern;
    };
    const Expected expected[] = {
        {photoBytes, "users/u1/meetings/m7/files/" + uuid + "/" + uuid + "\\.jpg", photoThumb,
            "users/u1/meetings/m7/files/" + uuid + "/Team\\+Photo_thumb\\.png"},
        {pdf, "users/u1/meetings/m7/files/" + uuid + "/" + uuid + "\\.pdf", {}, {}},
        {note, "users/u1/meetings/m7/files/" + uuid + "/" + uuid + "\\.jpg", noteThumb,
            "users/u1/meetings/m7/files/" + uuid + "/" + uuid + "\\.jpg"},
        {logo, "users/u1/meetingLogos/" + uuid + "/high" + uuid + "\\.jpg", {}, {}},
    };
    qint64 stored = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QVariantMap& report = agent.successes[i];
        const Expected& want = expected[i];
        EXPECT_EQ(report.value(QAgentUploadUUIDKey), QStringLiteral("m7"));
        const QString url = report.value(QAgentUploadDestinationPathKey).toString();
        EXPECT_TRUE(QRegularExpression(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(base) + want.keyPattern))
                        .match(url)
                        .hasMatch())
            << url.toStdString();
        EXPECT_EQ(report.value(QAgentUploadDestinationSizeKey).toLongLong(), want.bytes.size());
        const auto [status, body] = fetch(QUrl(url));
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(body == want.bytes);
        stored += want.bytes.size();
        if (want.thumbBytes.isEmpty()) {
            EXPECT_FALSE(report.contains(QAgentUploadDestinationThumbPathKey));
            continue;
        }
        const QString thumbUrl = report.value(QAgentUploadDestinationThumbPathKey).toString();
        EXPECT_TRUE(QRegularExpression(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(base) + want.thumbPattern))
                        .match(thumbUrl)
                        .hasMatch())
            << thumbUrl.toStdString();
        EXPECT_EQ(report.value(QAgentUploadDestinationThumbSizeKey).toLongLong(), want.thumbBytes.size());
        const auto [thumbStatus, thumbBody] = fetch(QUrl(thumbUrl));
        EXPECT_EQ(thumbStatus, 200);
        EXPECT_TRUE(thumbBody == want.thumbBytes);
        stored += want.thumbBytes.size();
    }
    EXPECT_EQ(agent.successes[0].value(QAgentUploadSourcePathKey), photo);
    EXPECT_EQ(agent.successes[2].value(QAgentUploadScreenNoteIDKey), 41);
    EXPECT_FALSE(agent.successes[2].contains(QAgentUploadLogoIDKey));
    EXPECT_EQ(agent.successes[3].value(QAgentUploadLogoIDKey), QStringLiteral("L1"));
    EXPECT_FLOAT_EQ(agent.successes[3].value(QAgentUploadProgressPercentDoneKey).toFloat(), 1.0F);
    EXPECT_EQ(agent.usage, 1000 + stored);
    EXPECT_EQ(job->uploadedPaths.size(), 6);

    // Every stored file left the bookmark file, which stays behind empty.
    const auto bookmarks = plist::readFile(bookmarkFile());
    ASSERT_TRUE(bookmarks.has_value());
    EXPECT_EQ(bookmarks->typeId(), QMetaType::QVariantList);
    EXPECT_TRUE(bookmarks->toList().isEmpty());
    // The last progress write was at 1.0.
    const auto progress = plist::readFile(progressFile());
    ASSERT_TRUE(progress.has_value());
    EXPECT_FLOAT_EQ(progress->toMap().value(QAgentUploadProgressPercentDoneKey).toFloat(), 1.0F);
    EXPECT_FALSE(agent.progress.isEmpty());
}

TEST_F(UploadJobTest, AWrongSecretFailsEveryRequestAndAsksForARetryAfterTheDelay)
{
    storage::S3Config config = s_server->config();
    config.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    storage::S3Client refused(config, http, Clock::system());
    const QString photo = home.file(QStringLiteral("Photo.png"));
    ASSERT_TRUE(test::upload::savePicture(test::upload::quadrantImage(200), photo));
    const QString notes = test::writeFile(home.file(QStringLiteral("notes.txt")), "minutes");
    auto job = makeJob({fileItem(photo), fileItem(notes)}, refused);
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return job->isWaitingForRetry(); }));

    // The photo's two parts and the notes: one report each.
    ASSERT_EQ(agent.failures.size(), 3);
    QStringList paths;
    for (const QVariantMap& report : agent.failures) {
        EXPECT_EQ(report.value(report::errorCode).toLongLong(), -1011);
        EXPECT_EQ(report.value(report::errorLocalizedDescription),
            QStringLiteral("Request failed: forbidden (403)"));
        EXPECT_EQ(report.value(QAgentUploadUUIDKey), QStringLiteral("m7"));
        paths << report.value(QAgentUploadSourcePathKey).toString();
    }
    EXPECT_TRUE(paths.contains(photo));
    EXPECT_TRUE(paths.contains(notes));
    EXPECT_TRUE(agent.successes.isEmpty());
    EXPECT_TRUE(agent.completions.isEmpty());
    EXPECT_TRUE(job->isUploading()) << "a job waiting for its retry is still uploading";
    EXPECT_TRUE(agent.retries.isEmpty()) << "the retry waits for its delay";
    ASSERT_TRUE(test::waitFor([&] { return !agent.retries.isEmpty(); }));
    EXPECT_EQ(agent.retries, QStringList {QStringLiteral("u1+m7")});
    // Both files are still listed for the retry.
    EXPECT_EQ(plist::readFile(bookmarkFile())->toList().size(), 2);
}

TEST_F(UploadJobOfflineTest, TransportFaultsFailTheirRequestWithTheirCode)
{
    const QByteArray bytes = randomBytes(4 << 20, 5);
    const QString file = test::writeFile(home.file(QStringLiteral("big.bin")), bytes);
    struct Case
    {
        const char* name;
        LoopbackHttpServer::Fault fault;
        QByteArray answer;
        int code;
        QString description; // empty: any
    };
    const Case cases[] = {
        {"answers 500", LoopbackHttpServer::Fault::None,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", -1011,
            QStringLiteral("Request failed: internal server error (500)")},
        {"resets halfway through the body", LoopbackHttpServer::Fault::ResetMidBody, {},
            HttpErrorCode::kNetworkConnectionLost, {}},
        {"stalls", LoopbackHttpServer::Fault::Stall, {}, HttpErrorCode::kTimedOut, {}},
        {"is not there", LoopbackHttpServer::Fault::None, {}, HttpErrorCode::kCannotConnectToHost, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent = RecordingAgent();
        LoopbackHttpServer server;
        server.setFault(c.fault);
        if (!c.answer.isEmpty()) {
            server.answerAllRaw(c.answer);
        }
        storage::S3Config config = storageConfig();
        config.endpoint = server.hostAndPort();
        // A short window for the stall only: a loaded machine may take a second
        // over the others' answers, which is no stall.
        config.lowSpeedSeconds = c.fault == LoopbackHttpServer::Fault::Stall ? 1 : 60;
        if (c.code == HttpErrorCode::kCannotConnectToHost) {
            config.endpoint = QStringLiteral("127.0.0.1:%1").arg(test::freeLoopbackPort());
        }
        storage::S3Client faulty(config, http, Clock::system());
        auto job = makeJob({fileItem(file)}, faulty);
        job->start();
        ASSERT_TRUE(test::waitFor([&] { return job->isWaitingForRetry(); }, 20000));
        ASSERT_EQ(agent.failures.size(), 1);
        EXPECT_EQ(agent.failures[0].value(report::errorCode).toLongLong(), c.code);
        if (!c.description.isEmpty()) {
            EXPECT_EQ(agent.failures[0].value(report::errorLocalizedDescription), c.description);
        }
        EXPECT_EQ(agent.failures[0].value(QAgentUploadSourcePathKey), file);
        EXPECT_EQ(job->failedContent.size(), 1);
        EXPECT_LT(job->percentDone, 1.0F);
        EXPECT_TRUE(job->uploadedPaths.isEmpty());
        EXPECT_EQ(agent.usage, 0);
    }
}

TEST_F(UploadJobTest, ASecondFileGoneBeforeItsTurnFailsAloneAndTheJobEndsWithNothingToRetry)
{
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        files << test::writeFile(
            home.file(QStringLiteral("f%1.bin").arg(i)), randomBytes(10000, quint32(10 + i)));
    }
    auto job = makeJob({fileItem(files[0]), fileItem(files[1]), fileItem(files[2])}, client);
    agent.onSuccess = [&](const QVariantMap&) {
        if (agent.successes.size() == 1) {
            QFile::remove(files[1]);
        }
    };
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return !agent.retries.isEmpty(); }));
    // The gone file is no longer listed, so a retry would hand nothing over: the job ends at once.
    EXPECT_FALSE(job->isWaitingForRetry());
    EXPECT_EQ(job->state(), QAgentUpload::State::Completed);
    ASSERT_EQ(agent.successes.size(), 2);
    EXPECT_EQ(agent.successes[0].value(QAgentUploadSourcePathKey), files[0]);
    EXPECT_EQ(agent.successes[1].value(QAgentUploadSourcePathKey), files[2]);
    ASSERT_EQ(agent.failures.size(), 1);
    EXPECT_EQ(agent.failures[0].value(QAgentUploadSourcePathKey), files[1]);
    EXPECT_EQ(agent.failures[0].value(report::errorCode).toLongLong(), HttpErrorCode::kFileNoSuchFile);
    EXPECT_FALSE(agent.failures[0].value(report::errorLocalizedDescription).toString().isEmpty());
    EXPECT_TRUE(agent.completions.isEmpty());
    EXPECT_EQ(agent.retries, QStringList {QStringLiteral("u1+m7")});
}

TEST_F(UploadJobOfflineTest, AJobWhoseIDsCannotBecomeNamesFailsEachItemAsTheAgentRefusesSuchAJob)
{
    // The Agent refuses such a hand-over before it makes a job (code -1 and
    // this text); a job that meets such an ID itself says the same.
    const QString file = test::writeFile(home.file(QStringLiteral("a.bin")), randomBytes(100, 5));
    const QVariantMap note {
        {QAgentUploadSourceScreenNoteIDKey, 1}, {QAgentUploadSourceScreenNoteDataKey, QByteArray("x")}};
    auto job = makeJob({fileItem(file), note}, client);
    job->meetingID = QStringLiteral("m+1");
    job->start();
    ASSERT_EQ(agent.failures.size(), 2);
    for (const QVariantMap& report : std::as_const(agent.failures)) {
        EXPECT_EQ(report.value(report::errorCode).toLongLong(), HttpErrorCode::kUnknown);
        EXPECT_EQ(report.value(report::errorLocalizedDescription),
            QStringLiteral("The meeting ID cannot be used: the ID contains \"+\"."));
    }
    EXPECT_EQ(agent.failures[0].value(QAgentUploadSourcePathKey), file);
    EXPECT_TRUE(agent.successes.isEmpty());
}

TEST_F(UploadJobOfflineTest, ThousandsOfUnreadableItemsFailInOneLoopWithoutGrowingTheStack)
{
    // A temporary folder that cannot be made: every screen note's picture is missing.
    test::writeFile(home.file(QStringLiteral("blocked")), "a file, not a folder");
    test::ScopedEnv tmp("TMPDIR", home.file(QStringLiteral("blocked")));
    QVariantList content;
    for (int i = 0; i < 3000; ++i) {
        content << QVariantMap {
            {QAgentUploadSourceScreenNoteIDKey, i}, {QAgentUploadSourceScreenNoteDataKey, QByteArray("x")}};
    }
    test::LogCapture quiet;
    auto job = makeJob(content, client);
    std::uintptr_t lowest = UINTPTR_MAX;
    std::uintptr_t highest = 0;
    agent.onFailure = [&](const QVariantMap&) {
        int marker = 0;
        const auto at = reinterpret_cast<std::uintptr_t>(&marker);
        lowest = std::min(lowest, at);
        highest = std::max(highest, at);
    };
    job->start();
    // All of them failed inside start(): no request was made for any.
    ASSERT_EQ(agent.failures.size(), 3000);
    EXPECT_LT(highest - lowest, 4096u) << "each failure ran deeper in the stack";
    EXPECT_EQ(agent.failures[0].value(report::errorCode).toLongLong(), HttpErrorCode::kFileNoSuchFile);
    EXPECT_FALSE(job->hasRequestsInFlight());
    EXPECT_EQ(agent.retries.size(), 1) << "screen notes are not retried: the job ended at once";
}

TEST_F(UploadJobTest, CancelledWhileTheSecondItemTravelsDeletesWhatItStored)
{
    const QString first = test::writeFile(home.file(QStringLiteral("first.bin")), randomBytes(20000, 20));
    const QString second
        = test::writeFile(home.file(QStringLiteral("second.bin")), randomBytes(48 << 20, 21));
    auto job = makeJob({fileItem(first), fileItem(second)}, client);
    agent.onProgress = [&](const QVariantMap&) {
        if (agent.successes.size() == 1 && !job->isCancelled()) {
            job->markCancelled();
        }
    };
    test::LogCapture log;
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return job->isCancelled() && !job->hasRequestsInFlight(); }, 30000));
    const QString firstUrl = agent.successes.value(0).value(QAgentUploadDestinationPathKey).toString();
    ASSERT_EQ(agent.successes.size(), 1) << "nothing is reported for the item that was in flight";
    EXPECT_TRUE(agent.failures.isEmpty());
    EXPECT_TRUE(agent.completions.isEmpty());
    EXPECT_FALSE(QFile::exists(bookmarkFile()));

    // Deletions in the order the objects were stored, the first item's first.
    QStringList deletions;
    ASSERT_TRUE(test::waitFor([&] {
        deletions.clear();
        for (const QString& line : log.lines()) {
            if (line.contains(QLatin1String("AGENT: deleting from S3: "))) {
                deletions << line.mid(line.indexOf(QLatin1String("S3: ")) + 4);
            }
        }
        return deletions.size() == job->uploadedPaths.size();
    }));
    ASSERT_GE(deletions.size(), 1);
    EXPECT_TRUE(firstUrl.endsWith(deletions[0])) << deletions[0].toStdString();
    EXPECT_EQ(deletions, job->uploadedPaths);
    ASSERT_TRUE(test::waitFor([&] { return fetch(QUrl(firstUrl)).first == 404; }));
    for (const QString& stored : std::as_const(job->uploadedPaths)) {
        EXPECT_TRUE(test::waitFor([&] {
            return fetch(storage::objectUrl(s_server->config(), stored)).first == 404;
        })) << stored.toStdString();
    }
    // Nothing of the second file stays in the bucket.
    EXPECT_TRUE(test::waitFor([&] {
        for (const QString& file : test::upload::filesBelow(s_server->directory())) {
            if (QFileInfo(s_server->directory() + QLatin1Char('/') + file).size() == (48 << 20)) {
                return false;
            }
        }
        return true;
    }));
}

// What planning left in the temporary folder: every file, and every folder
// but the area of upload temporaries and this run's folder in it.
QStringList temporariesLeft()
{
    const QString root = locations::temporaryDir();
    QStringList left;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!it.fileInfo().isDir() || relative.count(QLatin1Char('/')) >= 2) {
            left << relative;
        }
    }
    return left;
}

// The pictures planning writes (thumbnails of files, a screen note and its
// thumbnail, a logo) go when their entry ends: stored, failed or cancelled.
TEST_F(UploadJobTest, WhatPlanningWroteGoesWhenItsEntryEndsWhateverTheOutcome)
{
    QDir().mkpath(home.file(QStringLiteral("files")));
    const QString jpeg = home.file(QStringLiteral("files/Team Photo.jpg"));
    const QString png = home.file(QStringLiteral("files/Whiteboard.png"));
    ASSERT_TRUE(test::upload::savePicture(test::upload::quadrantImage(400), jpeg));
    ASSERT_TRUE(test::upload::savePicture(test::upload::quadrantImage(300), png));
    const QVariantList content {
        fileItem(jpeg),
        fileItem(png),
        QVariantMap {{QAgentUploadSourceScreenNoteIDKey, 5},
            {QAgentUploadSourceScreenNoteDataKey, randomBytes(40000, 90)},
            {QAgentUploadSourceScreenNoteThumbDataKey, randomBytes(2000, 91)}},
        QVariantMap {{QAgentUploadSourceLogoIDKey, QStringLiteral("L1")},
            {QAgentUploadSourceLogoDataKey, randomBytes(9000, 92)},
            {QAgentUploadSourcePathKey, QStringLiteral("/art/logo.png")}},
    };
    storage::S3Config refusedConfig = s_server->config();
    refusedConfig.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    storage::S3Client refused(refusedConfig, http, Clock::system());

    struct Case
    {
        const char* name;
        storage::S3Client& storage;
        bool cancel;
        std::function<bool(const QAgentUpload&)> ended;
    };
    const Case cases[] = {
        {"stored", client, false, [&](const QAgentUpload&) { return !agent.completions.isEmpty(); }},
        {"refused", refused, false, [](const QAgentUpload& job) { return job.isWaitingForRetry(); }},
        {"cancelled in flight", client, true,
            [&](const QAgentUpload& job) { return agent.ended == 1 && !job.hasRequestsInFlight(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent = RecordingAgent();
        auto job = makeJob(content, c.storage, Clock::system(), 4);
        job->start();
        // Every entry is in flight, with its files written.
        EXPECT_EQ(job->itemsInFlight(), 4);
        EXPECT_EQ(test::upload::filesBelow(locations::temporaryDir()).size(), 5)
            << "two thumbnails, the screen note and its thumbnail, the logo";
        if (c.cancel) {
            job->markCancelled();
        }
        ASSERT_TRUE(test::waitFor([&] { return c.ended(*job); }, 30000));
        EXPECT_EQ(temporariesLeft(), QStringList());
        EXPECT_EQ(agent.successes.size(), c.name == std::string("stored") ? 4 : 0);
        EXPECT_EQ(agent.failures.isEmpty(), c.name != std::string("refused"));
    }
}

// --- Several items in flight ---

TEST_F(UploadJobTest, FourItemsInFlightReportInTheListsOrderThoughTheFirstEndsLast)
{
    // The first file is the largest by far: the small ones sent with it end
    // first. The third is gone before planning: it fails at once, in its place.
    QStringList files;
    QList<QByteArray> contents;
    for (int i = 0; i < 8; ++i) {
        contents << randomBytes(i == 0 ? 24 << 20 : 30000, quint32(60 + i));
        files << test::writeFile(home.file(QStringLiteral("f%1.bin").arg(i)), contents.last());
    }
    QVariantList content;
    for (const QString& file : files) {
        content << fileItem(file);
    }
    auto job = makeJob(content, client, Clock::system(), 4);
    QFile::remove(files[2]);
    QStringList sequence;
    QList<float> percents;
    const auto note = [&](const char* kind, const QVariantMap& report) {
        const QString path = report.value(QAgentUploadSourcePathKey).toString();
        sequence << QLatin1String(kind) + path;
        percents << report.value(QAgentUploadProgressPercentDoneKey).toFloat();
        // Every item before it has ended and left the bookmark file, and so has it.
        const QStringList listed = listedFiles();
        for (const QString& earlier : files.mid(0, files.indexOf(path) + 1)) {
            EXPECT_FALSE(listed.contains(earlier)) << earlier.toStdString();
        }
    };
    agent.onSuccess = [&](const QVariantMap& report) { note("S ", report); };
    agent.onFailure = [&](const QVariantMap& report) { note("F ", report); };
    job->start();
    EXPECT_EQ(job->itemsInFlight(), 4);
    EXPECT_TRUE(agent.failures.isEmpty()) << "the gone file waits for the items before it";
    ASSERT_TRUE(test::waitFor([&] { return !agent.retries.isEmpty(); }, 30000));
    EXPECT_TRUE(agent.completions.isEmpty());

    // Each item once, in the list's order: f0 ended last of all, and the
    // items sent with it and after it waited for it.
    QStringList expected;
    for (const QString& file : files) {
        expected << (file == files[2] ? QStringLiteral("F ") : QStringLiteral("S ")) + file;
    }
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(agent.failures.value(0).value(report::errorCode).toLongLong(), HttpErrorCode::kFileNoSuchFile);
    // A report tells how far the job is when it goes.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "a report's progress went back";
    EXPECT_TRUE(listedFiles().isEmpty());
    for (int i = 0; i < files.size(); ++i) {
        EXPECT_EQ(s_server->storedObjects().count(contents[i]), i == 2 ? 0 : 1) << i;
    }
    // The progress sums the items in flight: it never goes back while they all succeed.
    float last = 0.0F;
    for (const QVariantMap& record : std::as_const(agent.progress)) {
        const float done = record.value(QAgentUploadProgressPercentDoneKey).toFloat();
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_FLOAT_EQ(last, 1.0F);
}

TEST_F(UploadJobTest, OneFailureAmongFourInFlightFailsThatItemAloneAndLeavesItForTheRetry)
{
    test::S3FaultProxy proxy(s_server->port());
    storage::S3Config config = s_server->config();
    config.endpoint = proxy.endpoint();
    storage::S3Client proxied(config, http, Clock::system());
    // Whichever item's request comes second is refused.
    proxy.answerInstead("PUT", "", 2, 1,
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QStringList files;
    QVariantList content;
    for (int i = 0; i < 4; ++i) {
        files << test::writeFile(
            home.file(QStringLiteral("f%1.bin").arg(i)), randomBytes(100000, quint32(70 + i)));
        content << fileItem(files.last());
    }
    auto job = makeJob(content, proxied, Clock::system(), 4);
    QStringList reported; // successes and the failure, in the order they came
    agent.onSuccess
        = [&](const QVariantMap& report) { reported << report.value(QAgentUploadSourcePathKey).toString(); };
    agent.onFailure = agent.onSuccess;
    job->start();
    EXPECT_EQ(job->itemsInFlight(), 4);
    ASSERT_TRUE(test::waitFor([&] { return job->isWaitingForRetry(); }, 30000));
    ASSERT_EQ(agent.failures.size(), 1);
    ASSERT_EQ(agent.successes.size(), 3);
    EXPECT_EQ(reported, files) << "the failure keeps its place in the list's order";
    const QString failed = agent.failures[0].value(QAgentUploadSourcePathKey).toString();
    EXPECT_EQ(agent.failures[0].value(report::errorCode).toLongLong(), -1011);
    QStringList stored;
    for (const QVariantMap& report : std::as_const(agent.successes)) {
        stored << report.value(QAgentUploadSourcePathKey).toString();
    }
    EXPECT_FALSE(stored.contains(failed));
    EXPECT_EQ(listedFiles(), QStringList {failed}) << "only the failed file waits for the retry";
    EXPECT_EQ(job->failedContent.size(), 1);
    EXPECT_TRUE(agent.completions.isEmpty());
    ASSERT_TRUE(test::waitFor([&] { return !agent.retries.isEmpty(); }));
    EXPECT_EQ(agent.retries, QStringList {QStringLiteral("u1+m7")});
}

TEST_F(UploadJobTest, ACancelWithFourInFlightCleansUpOnceTheLastOfThemHasEnded)
{
    QVariantList content;
    QList<QByteArray> contents;
    for (int i = 0; i < 6; ++i) {
        contents << randomBytes(i < 2 ? 30000 : 12 << 20, quint32(80 + i));
        content << fileItem(test::writeFile(home.file(QStringLiteral("f%1.bin").arg(i)), contents.last()));
    }
    auto job = makeJob(content, client, Clock::system(), 4);
    // Cancelled once the two small items are stored and the two large ones travel.
    agent.onSuccess = [&](const QVariantMap&) {
        if (agent.successes.size() == 2) {
            job->markCancelled();
        }
    };
    bool inFlightAtCleanUp = true;
    agent.onEnded = [&] { inFlightAtCleanUp = job->hasRequestsInFlight(); };
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return agent.ended > 0; }, 30000));
    EXPECT_FALSE(inFlightAtCleanUp) << "the clean-up waits for every request in flight";
    EXPECT_EQ(agent.ended, 1);
    EXPECT_EQ(agent.successes.size(), 2) << "nothing is reported after the cancel";
    EXPECT_TRUE(agent.failures.isEmpty());
    EXPECT_TRUE(agent.completions.isEmpty());
    EXPECT_FALSE(QFile::exists(bookmarkFile()));
    // Everything stored, before the cancel and by the requests in flight, is deleted again.
    EXPECT_TRUE(test::waitFor([&] {
        const QList<QByteArray> objects = s_server->storedObjects();
        return std::none_of(contents.begin(), contents.end(),
            [&](const QByteArray& bytes) { return objects.contains(bytes); });
    })) << "a stored item was not deleted";
    EXPECT_EQ(job->itemsInFlight(), 0);
}

TEST_F(UploadJobTest, ACancelWhileWaitingForTheRetryStopsTheRetryAndCleansUp)
{
    storage::S3Config config = s_server->config();
    config.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    storage::S3Client refused(config, http, Clock::system());
    const QString file = test::writeFile(home.file(QStringLiteral("a.txt")), "a");
    auto job = makeJob({fileItem(file)}, refused);
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return job->isWaitingForRetry(); }));
    ASSERT_TRUE(QFile::exists(bookmarkFile()));
    job->markCancelled();
    EXPECT_FALSE(job->isWaitingForRetry());
    EXPECT_FALSE(QFile::exists(bookmarkFile()));
    test::waitFor([] { return false; }, int(kShortRetry.count()) * 3);
    EXPECT_TRUE(agent.retries.isEmpty());
}

TEST_F(UploadJobOfflineTest, AnEmptyHandOverCompletesAtOnce)
{
    auto job = makeJob({}, client);
    job->start();
    EXPECT_EQ(agent.completions.size(), 1);
    EXPECT_FALSE(job->isUploading());
    EXPECT_TRUE(agent.progress.isEmpty());
}

TEST_F(UploadJobOfflineTest, TheProgressFileIsWrittenAtMostEveryThreeQuartersOfASecondAndAtOnceWhenDone)
{
    test::ManualClock clock;
    auto job = makeJob({}, client, clock);
    job->totalSize = 1000;
    job->startedAtMs = clock.monotonicMs();
    const qint64 start = clock.monotonicMs();
    struct Step
    {
        qint64 atMs;
        qint64 bytes;
        std::optional<qint64> writtenAtMs; // lastProgressWrite after the call
    };
    const Step steps[] = {
        {0, 10, 0}, {300, 20, 0}, {800, 30, 800}, {900, 40, 800}, {1600, 50, 1600},
        {1700, 1000, 1700}, // a fraction of exactly 1.0
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        clock.advanceMs(start + step.atMs - clock.monotonicMs());
        job->uploadProgressed(step.bytes);
        ASSERT_TRUE(job->lastProgressWrite.has_value());
        EXPECT_EQ(*job->lastProgressWrite - start, *step.writtenAtMs);
    }
    ASSERT_EQ(agent.progress.size(), 6) << "every report goes to the Agent";
    const auto written = plist::readFile(progressFile());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->toMap(), agent.progress.last());
    EXPECT_EQ(agent.progress.last().value(QAgentUploadUUIDKey), QStringLiteral("m7"));
    EXPECT_FLOAT_EQ(agent.progress.last().value(QAgentUploadProgressPercentDoneKey).toFloat(), 1.0F);
    EXPECT_EQ(agent.progress.last().value(QAgentUploadProgressSpaceLeftKey),
        status::storageStringFromUsedBytes(1000, agent.limit));
}

TEST_F(UploadJobOfflineTest, TimeLeftComesFromTheFractionAndTheTimeSinceStart)
{
    test::ManualClock clock;
    auto job = makeJob({}, client, clock);
    job->startedAtMs = clock.monotonicMs();
    clock.advanceMs(10000);
    struct Case
    {
        quint64 current, total, timeLeft;
        float percent;
    };
    const Case cases[] = {
        {400, 1000, 15, 0.4F},
        {0, 1000, 0, 0.0F}, // an infinite estimate
        {0, 0, 0, 0.0F}, // not a number
        {1500, 1000, 0, 1.5F}, // more done than expected
        {1000, 1000, 0, 1.0F},
    };
    for (const Case& c : cases) {
        job->currentSize = c.current;
        job->totalSize = c.total;
        job->updateProgressValues();
        EXPECT_EQ(job->timeLeft, c.timeLeft) << c.current << "/" << c.total;
        if (c.total != 0) {
            EXPECT_FLOAT_EQ(job->percentDone, c.percent);
        }
    }
}

TEST_F(UploadJobTest, StorageUsageThatIsNotAvailableStaysSo)
{
    const QString file = test::writeFile(home.file(QStringLiteral("u.bin")), randomBytes(1000, 30));
    for (const qint64 start : {status::kStorageNotAvailable, status::kStorageNotAvailable - 10}) {
        agent = RecordingAgent();
        agent.usage = start;
        auto job = makeJob({fileItem(file)}, client);
        job->start();
        ASSERT_TRUE(test::waitFor([&] { return !agent.completions.isEmpty(); }));
        EXPECT_EQ(
            agent.usage, start == status::kStorageNotAvailable ? start : status::kStorageNotAvailable - 1);
    }
    EXPECT_EQ(agent.successes.value(0).value(QAgentUploadProgressSpaceLeftKey),
        status::storageString(status::kStorageNotAvailable - 1, agent.limit));
}

// Jobs against Ceph's RADOS Gateway, which checks every signature as the service does.
class RgwUploadJob : public test::RgwTest
{
protected:
    std::shared_ptr<QAgentUpload> makeJob(
        const QVariantList& content, storage::S3Client& storageClient, int itemsInFlight = 1)
    {
        auto job = std::make_shared<QAgentUpload>(&agent, content, upload::SharedContainer(Settings()),
            Clock::system(), upload::UploadRuntime {&storageClient, kShortRetry, itemsInFlight});
        job->userID = QStringLiteral("u1");
        job->meetingID = QStringLiteral("m7");
        job->saveBookmarkContentToDisk();
        return job;
    }

    // Through the proxy, with files over 5 MiB sent in parts of 5 MiB, one at a time.
    storage::S3Config partsConfig(const test::S3FaultProxy& proxy, storage::SignatureVersion signature) const
    {
        storage::S3Config config = rgw->config(bucket, signature, storage::Addressing::Path);
        config.endpoint = proxy.endpoint();
        config.multipartThreshold = 5 << 20;
        config.partSize = 5 << 20;
        config.partConcurrency = 1;
        return config;
    }
    QString recordFile() const { return home.file(QStringLiteral("data/com.quorvandel/UploadParts/u1+m7")); }
    // The uploads the job's multipart record holds.
    QVariantList recordedUploads() const
    {
        const auto record = plist::readFile(recordFile());
        return record ? record->toMap().value(QStringLiteral("uploads")).toList() : QVariantList();
    }

    // The key of an object from its URL, as an independent client names it.
    QString keyOf(const QString& url, const storage::S3Config& config) const
    {
        const QString path = QUrl(url).path(QUrl::FullyDecoded);
        return config.addressing == storage::Addressing::Path ? path.mid(bucket.size() + 2) : path.mid(1);
    }

    test::ScratchHome home;
    // It reads the stored objects back whole too.
    CurlHttpClient http {kDefaultHostConnections, test::kTestObjectAnswerBytes};
    RecordingAgent agent;
};

// Pictures (with thumbnails), a PDF, a screen note, a logo and a file of no
// known type, whose names hold characters a URL escapes, in both signatures
// and addressing styles: every object reads back byte for byte, through
// botocore and unsigned, and a HEAD answers the type of its kind.
TEST_F(RgwUploadJob, EveryKindOfItemWithAwkwardNamesIsStoredWhole)
{
    QDir().mkpath(home.file(QStringLiteral("files")));
    const QStringList pictures {QStringLiteral("100% sure.jpg"), QStringLiteral("Q&A #1 [draft].jpg"),
        QStringLiteral("Grüße + Ciao?.png")};
    QStringList paths;
    for (const QString& name : pictures) {
        paths << home.file(QStringLiteral("files/") + name);
        ASSERT_TRUE(test::upload::savePicture(test::upload::quadrantImage(500), paths.last()));
    }
    const QByteArray pdf = "%PDF-1.4\n" + randomBytes(150000, 41) + "\n%%EOF\n";
    paths << test::writeFile(home.file(QStringLiteral("files/Agenda (final) 50%.pdf")), pdf);
    const QByteArray note = randomBytes(30000, 42);
    const QByteArray noteThumb = randomBytes(2000, 43);
    const QByteArray logo = randomBytes(10000, 44);
    const QByteArray unknown = randomBytes(5000, 45);
    const QString unknownPath = test::writeFile(home.file(QStringLiteral("files/minutes.qvx")), unknown);

    struct Mode
    {
        const char* name;
        storage::SignatureVersion signature;
        storage::Addressing addressing;
        bool secure;
    };
    const Mode modes[] = {
        {"v2 path http", storage::SignatureVersion::V2, storage::Addressing::Path, false},
        {"v2 virtual https", storage::SignatureVersion::V2, storage::Addressing::VirtualHosted, true},
        {"v4 path http", storage::SignatureVersion::V4, storage::Addressing::Path, false},
        {"v4 virtual https", storage::SignatureVersion::V4, storage::Addressing::VirtualHosted, true},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        agent.successes.clear();
        agent.failures.clear();
        agent.completions.clear();
        agent.retries.clear();
        const storage::S3Config config = rgw->config(bucket, mode.signature, mode.addressing, mode.secure);
        storage::S3Client client(config, http, Clock::system());
        QVariantList content;
        for (const QString& path : paths) {
            content << fileItem(path);
        }
        content << QVariantMap {{QAgentUploadSourceScreenNoteIDKey, 7},
            {QAgentUploadSourceScreenNoteDataKey, note},
            {QAgentUploadSourceScreenNoteThumbDataKey, noteThumb}};
        content << QVariantMap {{QAgentUploadSourceLogoIDKey, QStringLiteral("L1")},
            {QAgentUploadSourceLogoDataKey, logo},
            {QAgentUploadSourcePathKey, QStringLiteral("/art/logo_high.png")}};
        content << fileItem(unknownPath);
        auto job = makeJob(content, client);
        job->start();
        ASSERT_TRUE(
            test::waitFor([&] { return !agent.completions.isEmpty() || !agent.retries.isEmpty(); }, 60000));
        for (const QVariantMap& failure : std::as_const(agent.failures)) {
            ADD_FAILURE() << describeValue(failure).toStdString();
        }
        ASSERT_EQ(agent.successes.size(), 7);

        // What each report names, and the bytes it must hold.
        QList<std::pair<QString, QByteArray>> objects;
        for (int i = 0; i < 3; ++i) {
            const QVariantMap& report = agent.successes[i];
            objects.append(
                {report.value(QAgentUploadDestinationPathKey).toString(), test::readFile(paths[i])});
            ASSERT_TRUE(report.contains(QAgentUploadDestinationThumbPathKey)) << pictures[i].toStdString();
            objects.append({report.value(QAgentUploadDestinationThumbPathKey).toString(),
                job->contentThumbnails.value(paths[i])});
        }
        objects.append({agent.successes[3].value(QAgentUploadDestinationPathKey).toString(), pdf});
        objects.append({agent.successes[4].value(QAgentUploadDestinationPathKey).toString(), note});
        objects.append({agent.successes[4].value(QAgentUploadDestinationThumbPathKey).toString(), noteThumb});
        objects.append({agent.successes[5].value(QAgentUploadDestinationPathKey).toString(), logo});
        objects.append({agent.successes[6].value(QAgentUploadDestinationPathKey).toString(), unknown});
        EXPECT_EQ(job->uploadedPaths.size(), objects.size());

        QStringList keys;
        QStringList digests;
        for (const auto& [url, bytes] : objects) {
            keys << keyOf(url, config);
            digests << test::digestOf(bytes);
            const auto [status, body] = test::fetch(http, QUrl(url), config.caFile);
            EXPECT_EQ(status, 200) << url.toStdString();
            EXPECT_TRUE(body == bytes) << url.toStdString();
        }
        EXPECT_TRUE(keys[1].endsWith(QStringLiteral("/100%+sure_thumb.png"))) << keys[1].toStdString();
        EXPECT_TRUE(keys[3].endsWith(QStringLiteral("/Q&A+#1+[draft]_thumb.png"))) << keys[3].toStdString();
        EXPECT_EQ(rgw->objectDigests(bucket, keys), digests);
        // Two JPEGs and a PNG with their PNG thumbnails, the PDF, the screen
        // note (a JPEG) with its thumbnail, the logo (a JPEG), the unknown file.
        EXPECT_EQ(rgw->contentTypes(bucket, keys),
            (QStringList {"image/jpeg", "image/png", "image/jpeg", "image/png", "image/png", "image/png",
                "application/pdf", "image/jpeg", "image/jpeg", "image/jpeg", "application/octet-stream"}));
    }
}

// Cancelled while a 256 MiB file goes up in parts: no part starts after the
// cancel, the parts in flight end, the upload is aborted and nothing of the
// job stays stored or listed. A counting proxy sees every part request.
TEST_F(RgwUploadJob, ACancelDuringAMultipartUploadSendsNoFurtherPart)
{
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    storage::S3Config config = rgw->config(bucket, storage::SignatureVersion::V2, storage::Addressing::Path);
    config.endpoint = proxy.endpoint();
    config.partSize = 8 << 20;
    storage::S3Client client(config, http, Clock::system());
    const QString first = test::writeFile(home.file(QStringLiteral("first.bin")), randomBytes(20000, 45));
    const QString big = home.file(QStringLiteral("recording.mov"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(256) << 20)); // sparse: the bytes do not matter here
    }
    auto job = makeJob({fileItem(first), fileItem(big)}, client);
    qint64 sentAtCancel = -1;
    agent.onProgress = [&](const QVariantMap&) {
        if (agent.successes.size() == 1 && !job->isCancelled() && job->currentSize > job->uploadedSize) {
            sentAtCancel = qint64(job->currentSize - job->uploadedSize);
            job->markCancelled();
        }
    };
    job->start();
    ASSERT_TRUE(test::waitFor([&] { return job->isCancelled() && !job->hasRequestsInFlight(); }, 120000));
    ASSERT_GE(sentAtCancel, 0);

    // Parts wholly sent before the cancel, and at most one per slot in flight then.
    const int parts = int(proxy.requests("PUT", "partNumber=").size());
    EXPECT_LE(parts, sentAtCancel / config.partSize + config.partConcurrency) << "sent " << sentAtCancel;
    EXPECT_LT(parts, 32);
    EXPECT_TRUE(proxy.requests("POST", "uploadId=").isEmpty()) << "the upload was completed";
    // The abort went out as the upload ended; the proxy may still be taking it in.
    EXPECT_TRUE(test::waitFor([&] { return proxy.requests("DELETE", "uploadId=").size() == 1; }));
    EXPECT_EQ(agent.successes.size(), 1);
    EXPECT_TRUE(agent.failures.isEmpty());
    EXPECT_TRUE(agent.completions.isEmpty());
    EXPECT_TRUE(test::waitFor([&] { return rgw->keys(bucket).isEmpty(); }, 20000))
        << rgw->keys(bucket).join(' ').toStdString();
    EXPECT_EQ(rgw->uploads(bucket), QStringList());
}

// A multipart upload left open by a job that went mid-upload (the Agent
// ended), and its record as the next job finds it. The record is continued
// only as far as the service confirms it; a record that no longer fits the
// file, or whose fields are out of bounds, starts the upload afresh and
// aborts the old one when its key is one of the job's; a record naming
// another user's object is never acted on. (The bounds of each field are
// checked without a server in SharedContainer_test.cpp.)
TEST_F(RgwUploadJob, AnInterruptedMultipartUploadIsContinuedOnlyAsFarAsItsRecordHolds)
{
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    const storage::S3Config config = partsConfig(proxy, storage::SignatureVersion::V4);
    storage::S3Client client(config, http, Clock::system());
    const QString recordFile = this->recordFile();
    const QString file = home.file(QStringLiteral("recording.mov"));
    const QByteArray bytes = randomBytes((5 << 20) * 4 - 123, 46);
    test::writeFile(file, bytes);
    const auto upload = [&] { return recordedUploads().value(0).toMap(); };
    const auto rewrite = [&](const QVariantMap& changed) {
        ASSERT_TRUE(test::writeFile(recordFile,
            *plist::serialize(
                QVariantMap {{QStringLiteral("uploads"), QVariantList {changed}}}, plist::Format::Xml))
                        .size());
    };

    struct Case
    {
        const char* name;
        std::function<void(QVariantMap&)> change;
        bool continued; // the same upload goes on
        bool keyKept; // the object gets the key the record names
        bool oldAborted; // the old upload is aborted
    };
    const auto part = [](QVariantMap& record, const QString& field, const QVariant& value) {
        QVariantList parts = record[QStringLiteral("parts")].toList();
        QVariantMap first = parts.value(0).toMap();
        first[field] = value;
        parts[0] = first;
        record[QStringLiteral("parts")] = parts;
    };
    const Case cases[] = {
        {"as recorded", [](QVariantMap&) {}, true, true, false},
        {"a stored ETag the service does not list",
            [&](QVariantMap& r) { part(r, QStringLiteral("etag"), QStringLiteral("\"0123456789abcdef\"")); },
            true, true, false},
        {"the file changed since",
            [&](QVariantMap&) {
                QFile touched(file);
                touched.open(QIODevice::ReadWrite);
                touched.setFileTime(
                    QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
            },
            false, false, true},
        {"the service no longer knows the upload",
            [&](QVariantMap& r) {
                bool ended = false;
                client.abortMultipartUpload(r[QStringLiteral("key")].toString(),
                    r[QStringLiteral("uploadId")].toString(), [&](bool) { ended = true; });
                ASSERT_TRUE(test::waitFor([&] { return ended; }));
            },
            false, true, false},
        {"a part of a size the plan does not give it",
            [&](QVariantMap& r) { part(r, QStringLiteral("size"), qint64(123)); }, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(recordFile);
        agent = RecordingAgent();
        // A first job goes while its upload is under way, as when the Agent ends.
        auto first = makeJob({fileItem(file)}, client);
        first->start();
        ASSERT_TRUE(test::waitFor(
            [&] { return !upload().value(QStringLiteral("parts")).toList().isEmpty(); }, 30000));
        first.reset();
        QVariantMap record = upload();
        const QString oldId = record.value(QStringLiteral("uploadId")).toString();
        const QString key = record.value(QStringLiteral("key")).toString();
        const int stored = int(record.value(QStringLiteral("parts")).toList().size());
        ASSERT_LT(stored, 4);
        c.change(record);
        rewrite(record);
        const qsizetype before = proxy.requests().size();

        auto second = makeJob({fileItem(file)}, client);
        second->start();
        ASSERT_TRUE(
            test::waitFor([&] { return !agent.completions.isEmpty() || !agent.retries.isEmpty(); }, 60000));
        ASSERT_EQ(agent.successes.size(), 1) << describeValue(agent.failures.value(0)).toStdString();
        const QString storedKey
            = keyOf(agent.successes[0].value(QAgentUploadDestinationPathKey).toString(), config);
        const auto [status, body]
            = test::fetch(http, QUrl(agent.successes[0].value(QAgentUploadDestinationPathKey).toString()));
        EXPECT_TRUE(status == 200 && body == bytes) << "status " << status;
        EXPECT_EQ(storedKey == key, c.keyKept);
        const QList<test::S3FaultProxy::Request> sent = proxy.requests().mid(before);
        const auto count = [&](const char* method, const QString& text) {
            return std::count_if(sent.begin(), sent.end(), [&](const test::S3FaultProxy::Request& request) {
                return request.method == method && QString::fromLatin1(request.target).contains(text);
            });
        };
        EXPECT_EQ(count("POST", QStringLiteral("?uploads")), c.continued ? 0 : 1);
        if (c.continued) {
            // The parts the service confirmed are not sent again (the first
            // job's part cut short may reach the proxy late: numbers count).
            const int confirmed = c.name == std::string("as recorded") ? stored : stored - 1;
            QSet<QString> numbers;
            for (const test::S3FaultProxy::Request& request : sent) {
                const QString target = QString::fromLatin1(request.target);
                if (request.method == "PUT" && target.contains(QStringLiteral("partNumber="))) {
                    numbers.insert(
                        target.section(QStringLiteral("partNumber="), 1).section(QLatin1Char('&'), 0, 0));
                }
            }
            EXPECT_EQ(numbers.size(), 4 - confirmed);
        }
        EXPECT_EQ(count("DELETE", QStringLiteral("uploadId=") + oldId), c.oldAborted ? 1 : 0);
        EXPECT_TRUE(test::waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
            << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(test::waitFor([&] { return !QFile::exists(recordFile); })) << "the record stays";
    }

    // A record that names an object of another user is neither continued nor aborted.
    QFile::remove(recordFile);
    agent = RecordingAgent();
    auto first = makeJob({fileItem(file)}, client);
    first->start();
    ASSERT_TRUE(
        test::waitFor([&] { return !upload().value(QStringLiteral("parts")).toList().isEmpty(); }, 30000));
    first.reset();
    QVariantMap record = upload();
    const QString ownKey = record.value(QStringLiteral("key")).toString();
    const QString oldId = record.value(QStringLiteral("uploadId")).toString();
    record[QStringLiteral("key")] = QStringLiteral("users/u2/meetings/m7/files/F/a.mov");
    rewrite(record);
    const qsizetype before = proxy.requests().size();
    auto second = makeJob({fileItem(file)}, client);
    second->start();
    ASSERT_TRUE(test::waitFor([&] { return !agent.completions.isEmpty(); }, 60000));
    for (const test::S3FaultProxy::Request& request : proxy.requests().mid(before)) {
        EXPECT_FALSE(request.target.contains("/users/u2/"))
            << request.method.constData() << " " << request.target.constData();
    }
    EXPECT_EQ(rgw->uploads(bucket).size(), 1) << "the first job's upload is left alone";
    bool ended = false;
    client.abortMultipartUpload(ownKey, oldId, [&](bool) { ended = true; });
    EXPECT_TRUE(test::waitFor([&] { return ended; }));
}

// One file handed over as two items, sent two at a time: each item's
// multipart upload has its own record, and after the job goes (the Agent
// ended) the next job continues both, each under its own key, and leaves
// none open.
TEST_F(RgwUploadJob, TwoItemsOfOneFileKeepAndContinueAnUploadEach)
{
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    const storage::S3Config config = partsConfig(proxy, storage::SignatureVersion::V2);
    storage::S3Client client(config, http, Clock::system());
    const QString file = home.file(QStringLiteral("recording.mov"));
    const QByteArray bytes = randomBytes((5 << 20) * 4 - 123, 47);
    test::writeFile(file, bytes);
    const auto uploads = [&] { return recordedUploads(); };
    const auto partsStored = [&] {
        const QVariantList recorded = uploads();
        return recorded.size() == 2 && std::all_of(recorded.begin(), recorded.end(), [](const QVariant& u) {
            return !u.toMap().value(QStringLiteral("parts")).toList().isEmpty();
        });
    };

    auto first = makeJob({fileItem(file), fileItem(file)}, client, 2);
    first->start();
    ASSERT_TRUE(test::waitFor(partsStored, 30000)) << uploads().size() << " uploads recorded";
    first.reset();
    QStringList keys;
    for (const QVariant& recorded : uploads()) {
        keys << recorded.toMap().value(QStringLiteral("key")).toString();
    }
    ASSERT_NE(keys[0], keys[1]);
    const qsizetype before = proxy.requests().size();

    auto second = makeJob({fileItem(file), fileItem(file)}, client, 2);
    second->start();
    ASSERT_TRUE(
        test::waitFor([&] { return !agent.completions.isEmpty() || !agent.retries.isEmpty(); }, 60000));
    ASSERT_EQ(agent.successes.size(), 2) << describeValue(agent.failures.value(0)).toStdString();
    QStringList storedKeys;
    for (const QVariantMap& success : agent.successes) {
        const QString url = success.value(QAgentUploadDestinationPathKey).toString();
        storedKeys << keyOf(url, config);
        const auto [status, body] = test::fetch(http, QUrl(url));
        EXPECT_TRUE(status == 200 && body == bytes) << "status " << status;
    }
    storedKeys.sort();
    keys.sort();
    EXPECT_EQ(storedKeys, keys) << "each item goes on under the key its upload has";
    for (const test::S3FaultProxy::Request& request : proxy.requests().mid(before)) {
        EXPECT_FALSE(request.method == "POST" && request.target.contains("?uploads"))
            << "a new upload was made";
    }
    EXPECT_TRUE(test::waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
}

// A file that grows while its PUT goes out: the object holds the file as it
// was opened, and the job does not report it stored (at its new size or any
// other), nor count it in the storage used; the retry's success reports the
// size the object then holds.
TEST_F(RgwUploadJob, AFileThatGrowsWhileItGoesUpIsNotReportedStoredAtASizeItsObjectLacks)
{
    storage::S3Config config = rgw->config(bucket, storage::SignatureVersion::V2, storage::Addressing::Path);
    config.maxRate = 1 << 20; // about two seconds
    storage::S3Client client(config, http, Clock::system());
    const QString file = test::writeFile(home.file(QStringLiteral("minutes.bin")), randomBytes(2 << 20, 61));
    auto job = makeJob({fileItem(file)}, client);
    bool grown = false;
    agent.onProgress = [&](const QVariantMap&) {
        if (!grown && job->currentSize > 0) {
            grown = true;
            QFile appended(file);
            ASSERT_TRUE(appended.open(QIODevice::Append));
            appended.write(randomBytes(300000, 62));
        }
    };
    job->start();
    ASSERT_TRUE(
        test::waitFor([&] { return !agent.completions.isEmpty() || !agent.retries.isEmpty(); }, 60000));
    ASSERT_TRUE(grown);
    EXPECT_TRUE(agent.successes.isEmpty()) << describeValue(agent.successes.value(0)).toStdString();
    ASSERT_EQ(agent.failures.size(), 1);
    EXPECT_EQ(agent.failures[0].value(report::errorCode).toLongLong(), HttpErrorCode::kFileChanged);
    EXPECT_TRUE(agent.failures[0]
                    .value(report::errorLocalizedDescription)
                    .toString()
                    .contains(QStringLiteral("changed while it was sent")));
    EXPECT_EQ(agent.usage, 0);

    // The retry (the file no longer changing) stores it whole and reports what the object holds.
    agent.onProgress = {};
    agent.failures.clear();
    auto retry = makeJob({fileItem(file)}, client);
    retry->start();
    ASSERT_TRUE(test::waitFor([&] { return agent.successes.size() + agent.failures.size() == 1; }, 60000));
    ASSERT_EQ(agent.successes.size(), 1) << describeValue(agent.failures.value(0)).toStdString();
    const qint64 size = (2 << 20) + 300000;
    EXPECT_EQ(agent.successes[0].value(QAgentUploadDestinationSizeKey).toLongLong(), size);
    EXPECT_EQ(agent.usage, size);
    EXPECT_EQ(rgw->objectDigest(
                  bucket, keyOf(agent.successes[0].value(QAgentUploadDestinationPathKey).toString(), config)),
        test::digestOf(test::readFile(file)));
}

// A file rewritten between an abandoned multipart upload and its
// continuation to new bytes of the same size, its modification time put back
// to the nanosecond (cp -p, rsync -t): its change time gives it away, so the
// next job aborts the old upload and sends the file afresh, and the object
// is the new file, not old parts with new.
TEST_F(RgwUploadJob, AFileRewrittenToTheSameSizeAndModificationTimeIsSentAfreshAfterARestart)
{
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    const storage::S3Config config = partsConfig(proxy, storage::SignatureVersion::V2);
    storage::S3Client client(config, http, Clock::system());
    const QString file = home.file(QStringLiteral("recording.mov"));
    constexpr qint64 kSize = (5 << 20) * 4 - 123;
    test::writeFile(file, randomBytes(kSize, 63));

    auto first = makeJob({fileItem(file)}, client);
    first->start();
    ASSERT_TRUE(test::waitFor(
        [&] { return !recordedUploads().value(0).toMap().value(QStringLiteral("parts")).toList().isEmpty(); },
        30000));
    first.reset(); // as when the Agent ends mid-upload
    const QString oldId = recordedUploads().value(0).toMap().value(QStringLiteral("uploadId")).toString();
    ASSERT_FALSE(oldId.isEmpty());

    struct stat before
    { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
    const QByteArray rewritten = randomBytes(kSize, 64);
    {
        QFile inPlace(file);
        ASSERT_TRUE(inPlace.open(QIODevice::ReadWrite));
        ASSERT_EQ(inPlace.write(rewritten), kSize);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
    struct stat after
    { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const qsizetype sentBefore = proxy.requests().size();
    auto second = makeJob({fileItem(file)}, client);
    second->start();
    ASSERT_TRUE(
        test::waitFor([&] { return !agent.completions.isEmpty() || !agent.retries.isEmpty(); }, 60000));
    ASSERT_EQ(agent.successes.size(), 1) << describeValue(agent.failures.value(0)).toStdString();
    const QString url = agent.successes[0].value(QAgentUploadDestinationPathKey).toString();
    const auto [status, body] = test::fetch(http, QUrl(url));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == rewritten) << "the object is not the rewritten file";
    int creates = 0;
    int aborts = 0;
    for (const test::S3FaultProxy::Request& request : proxy.requests().mid(sentBefore)) {
        creates += request.method == "POST" && request.target.endsWith("?uploads") ? 1 : 0;
        aborts
            += request.method == "DELETE" && request.target.contains("uploadId=" + oldId.toLatin1()) ? 1 : 0;
    }
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(aborts, 1);
    EXPECT_TRUE(test::waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 20000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace qv
