#include "core/AgentHarness.h"
#include "net/CurlHttpClient.h"
#include "support/ProcessMemory.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

// The real Agent process uploading to s3rver, driven as the main app or through agentctl.
namespace qv::test {
namespace {

QProcessEnvironment storageEnvironment(const S3Server& server)
{
    return bucketEnvironment(server.endpoint(), server.bucket(), QLatin1String(S3Server::kAccessKeyId),
        QLatin1String(S3Server::kSecret));
}

using UploadProcessTest = AgentWithS3ServerTest;

// The object at the URL of an agentctl line "PATH -> URL", read back; none
// when no 200 answer came.
std::optional<QByteArray> storedAt(const QString& line)
{
    CurlHttpClient http;
    std::optional<HttpResponse> response;
    HttpRequest request;
    request.url = QUrl(line.mid(line.indexOf(QStringLiteral("-> ")) + 3));
    request.maxAnswerBytes = kTestObjectAnswerBytes;
    http.send(request, [&](const HttpResponse& answer) { response = answer; });
    if (!waitFor([&] { return response.has_value(); }) || response->status != 200) {
        return std::nullopt;
    }
    return response->body;
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray length(4, 0);
    qToBigEndian(quint32(data.size()), length.data());
    QByteArray crc(4, 0);
    qToBigEndian(crc32(type + data), crc.data());
    return length + type + data + crc;
}

// A PNG of a few hundred bytes whose header claims 100,000 x 100,000 RGB
// pixels, with the first row of them.
QByteArray pngBomb()
{
    QByteArray header(13, 0);
    qToBigEndian(quint32(100000), header.data());
    qToBigEndian(quint32(100000), header.data() + 4);
    header[8] = 8; // bits per sample
    header[9] = 2; // RGB
    const QByteArray row = qCompress(QByteArray(1 + 3 * 100000, 0), 9).mid(4); // zlib, less Qt's length
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + pngChunk("IDAT", row) + pngChunk("IEND", {});
}

// A small JPEG whose frame header claims 65,000 x 65,000 pixels.
QByteArray jpegBomb()
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(Qt::red);
    small.save(&buffer, "JPEG");
    for (qsizetype i = 2; i + 9 < jpeg.size();) {
        const quint8 marker = quint8(jpeg[i + 1]);
        if (marker == 0xC0 || marker == 0xC2) {
            qToBigEndian(quint16(65000), jpeg.data() + i + 5);
            qToBigEndian(quint16(65000), jpeg.data() + i + 7);
            return jpeg;
        }
        i += 2 + qFromBigEndian<quint16>(jpeg.constData() + i + 2);
    }
    return {};
}

// Killed with one item in flight, or with four (s3.items_in_flight).
class KilledUploadTest : public UploadProcessTest, public ::testing::WithParamInterface<int>
{ };

TEST_P(KilledUploadTest, AnAgentKilledMidJobTakesItUpAtItsNextStartWithoutLosingOrRepeatingAFile)
{
    const int inFlight = GetParam();
    QProcessEnvironment environment = storageEnvironment(server);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ITEMS_IN_FLIGHT"), QString::number(inFlight));
    // The job takes at least 7.5 s whatever the machine does, so the kill
    // after the third report comes while most of it is still to be sent,
    // even when a loaded machine leaves this test little time to look.
    environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("16MiB"));
    QList<QByteArray> contents;
    QVariantList items;
    for (int i = 0; i < 10; ++i) {
        contents << randomBytes(12 << 20, quint32(100 + i));
        const QString path
            = writeFile(home.file(QStringLiteral("files/part %1.bin").arg(i)), contents.last());
        items << QVariantMap {{QAgentUploadSourceBookmarkKey, bookmark::make(path)}};
    }
    const QString progressFile = home.file(QStringLiteral("data/com.quorvandel/UploadProgress/u1+m1"));
    const QString bookmarkFile = home.file(QStringLiteral("data/com.quorvandel/UploadContent/u1+m1"));
    // Every read of the progress file finds a whole record.
    int progressReads = 0;
    auto progressIsWhole = [&] {
        if (!QFile::exists(progressFile)) {
            return true;
        }
        const auto record = plist::readFile(progressFile);
        ++progressReads;
        return record && record->toMap().value(QAgentUploadUUIDKey) == QStringLiteral("m1");
    };
    bool whole = true;
    QStringList reportedBeforeKill;
    QString firstOutput;

    {
        AgentRun agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.isConnected());
        app.client().uploadContent(items, QStringLiteral("u1"), QStringLiteral("m1"));
        ASSERT_TRUE(waitFor(
            [&] {
                whole = whole && progressIsWhole();
                return app.selectors().count(QStringLiteral("uploadSucceeded:")) >= 3;
            },
            60000));
        agent.signal(SIGKILL);
        ASSERT_FALSE(agent.waitForExit().has_value()) << "killed, not ended";
        firstOutput = agent.output();
        for (const ReceivedCall& call : app.calls()) {
            if (call.selector == QLatin1String("uploadSucceeded:")) {
                reportedBeforeKill << call.arguments.value(QStringLiteral("uploadSucceeded"))
                                          .toMap()
                                          .value(QAgentUploadSourcePathKey)
                                          .toString();
            }
        }
    }
    // What was reported left the bookmark file before its report went out.
    EXPECT_LE(plist::readFile(bookmarkFile)->toList().size(), 10 - reportedBeforeKill.size());
    EXPECT_GT(plist::readFile(bookmarkFile)->toList().size(), 0) << "the job was cut short";

    AgentRun again(home, environment);
    ASSERT_TRUE(waitFor(
        [&] {
            whole = whole && progressIsWhole();
            // Removed once it lists nothing.
            return !QFile::exists(bookmarkFile);
        },
        60000))
        << again.output().toStdString();
    EXPECT_TRUE(whole) << "a progress read found no whole record";
    EXPECT_GT(progressReads, 0);
    // A main app that links again hears of every file: what was stored while
    // none was linked was kept for it.
    MainAppPeer linkedAgain(AgentRun::socketPath(home));
    QSet<QString> reported(reportedBeforeKill.begin(), reportedBeforeKill.end());
    EXPECT_TRUE(waitFor(
        [&] {
            for (const ReceivedCall& call : linkedAgain.calls()) {
                if (call.selector == QLatin1String("uploadSucceeded:")) {
                    reported.insert(call.arguments.value(QStringLiteral("uploadSucceeded"))
                                        .toMap()
                                        .value(QAgentUploadSourcePathKey)
                                        .toString());
                }
            }
            return reported.size() == 10;
        },
        20000))
        << reported.size() << " of 10 files reported";

    // Every file is stored exactly once: an item sent again after the kill
    // goes to the key it was given before it.
    const QList<QByteArray> objects = server.storedObjects();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(objects.count(contents[i]), 1) << "file " << i;
    }
    EXPECT_EQ(objects.size(), 10);
    if (HasFailure()) {
        std::cerr << "The Agent killed:\n"
                  << firstOutput.toStdString() << "\nThe Agent again:\n"
                  << again.output().toStdString() << '\n';
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(ItemsInFlight, KilledUploadTest, ::testing::Values(1, 4),
    [](const ::testing::TestParamInfo<int>& param) { return "items" + std::to_string(param.param); });

TEST_F(UploadProcessTest, AgentctlUploadsThroughTheAgentAndPrintsTheStoredUrls)
{
    AgentRun agent(home, storageEnvironment(server));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QByteArray pdf = "%PDF-1.4\n" + randomBytes(500000, 7) + "\n%%EOF\n";
    const QString pdfPath = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), pdf);
    const QByteArray note = randomBytes(20000, 8);
    const QString notePath = writeFile(home.file(QStringLiteral("files/note.jpg")), note);
    const QString logoPath = writeFile(home.file(QStringLiteral("files/logo.jpg")), randomBytes(9000, 9));

    QProcess ctl;
    ctl.setProcessEnvironment(home.environment());
    ctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
            QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"), QStringLiteral("m1"),
            QStringLiteral("--screen-note"), QStringLiteral("5=") + notePath, QStringLiteral("--logo"),
            QStringLiteral("L=%1,path=/a/logo_high.png").arg(logoPath), pdfPath});
    ASSERT_TRUE(ctl.waitForFinished(60000));
    const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    ASSERT_EQ(ctl.exitCode(), 0) << err.toStdString() << out.toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(pdfPath + QStringLiteral(" -> http://") + server.endpoint()));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("screen note 5 -> http://")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("/meetingLogos/")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("/high")));
    EXPECT_TRUE(err.contains(QStringLiteral("3 of 3 items stored")));

    EXPECT_TRUE(storedAt(lines[0]) == pdf);

    // A file that goes missing fails its item, and the exit status says so.
    const QString gone = writeFile(home.file(QStringLiteral("files/gone.txt")), "x");
    QProcess failing;
    failing.setProcessEnvironment(home.environment());
    failing.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
            QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"),
            QStringLiteral("m/1"), gone});
    ASSERT_TRUE(failing.waitForFinished(30000));
    EXPECT_EQ(failing.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(failing.readAllStandardError())
                    .contains(QStringLiteral("meeting ID cannot be used")));

    QProcess cancel;
    cancel.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("cancel"),
            QStringLiteral("m9")});
    ASSERT_TRUE(cancel.waitForFinished(30000));
    // m9 has no upload: nothing to cancel, and cancel says so.
    EXPECT_EQ(cancel.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(cancel.readAllStandardError())
                    .contains(QStringLiteral("the Agent has no upload of meeting m9")));
    EXPECT_EQ(cancel.readAllStandardOutput(), QByteArray());
}

// libfaketime's library, in the Agent's process only; the wall clock it shows
// is read from a file on every call, so that a test steps it mid-run.
constexpr const char* kFaketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The wall clock steps (as NTP does, or a resume) while a file uploads at a
// known rate: the time left in the progress file goes on from the time that
// really passed, neither 0 after a step back nor days after a step forward.
TEST_F(UploadProcessTest, TheTimeLeftStaysSaneWhenTheWallClockStepsEitherWay)
{
    if (!QFile::exists(QLatin1String(kFaketimeLibrary))) {
        GTEST_SKIP() << "libfaketime is not installed (scripts/setup.sh)";
    }
    for (const char* step : {"-1h", "+1d"}) {
        SCOPED_TRACE(step);
        ScratchHome stepHome;
        const QString offsetFile = writeFile(stepHome.file(QStringLiteral("faketime")), "+0");
        QProcessEnvironment environment = storageEnvironment(server);
        environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("64k"));
        preloadInto(environment, QLatin1String(kFaketimeLibrary));
        environment.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile);
        environment.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        // A step of the wall clock leaves CLOCK_MONOTONIC alone.
        environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        AgentRun agent(stepHome, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        // 12 s at the rate.
        const QString file
            = writeFile(stepHome.file(QStringLiteral("files/Recording.mov")), randomBytes(768 << 10, 21));
        MainAppPeer app(AgentRun::socketPath(stepHome));
        ASSERT_TRUE(app.isConnected());
        app.client().uploadContent({fileItem(file)}, QStringLiteral("u1"), QStringLiteral("m1"));

        const QString progressFile
            = stepHome.file(QStringLiteral("data/com.quorvandel/UploadProgress/u1+m1"));
        float done = 0;
        quint64 left = 0;
        const auto readProgress = [&] {
            const auto record = plist::readFile(progressFile);
            if (!record) {
                return false;
            }
            done = record->toMap().value(QAgentUploadProgressPercentDoneKey).toFloat();
            left = record->toMap().value(QAgentUploadProgressTimeLeftKey).toULongLong();
            return true;
        };
        ASSERT_TRUE(waitFor([&] { return readProgress() && done >= 0.2F; }, 20000))
            << agent.output().toStdString();
        QFile offset(offsetFile);
        ASSERT_TRUE(offset.open(QIODevice::WriteOnly | QIODevice::Truncate));
        offset.write(step);
        offset.close();
        const float steppedAt = done;
        // Readings after the step, until the end is near.
        QList<std::pair<float, quint64>> after;
        waitFor(
            [&] {
                // Each record once.
                if (readProgress() && done > steppedAt + 0.1F && done < 0.9F
                    && (after.isEmpty() || after.last().first != done)) {
                    after.append({done, left});
                }
                return done >= 0.9F;
            },
            30000);
        ASSERT_FALSE(after.isEmpty()) << agent.output().toStdString();
        for (const auto& [fraction, seconds] : after) {
            EXPECT_GE(seconds, 1U) << "at " << fraction;
            EXPECT_LE(seconds, 30U) << "at " << fraction;
        }
    }
}

// A file whose name is not UTF-8 (a 0xFF byte), named to agentctl by its bytes:
// the Agent stores it, and the object holds the file's bytes.
TEST_F(UploadProcessTest, AgentctlUploadsAFileWhoseNameIsNotUtf8)
{
    AgentRun agent(home, storageEnvironment(server));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString folder = home.file(QStringLiteral("files"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray name = QFile::encodeName(folder) + "/bad\xffname.txt";
    const QByteArray contents = randomBytes(30000, 40);
    {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, contents.constData(), size_t(contents.size())), contents.size());
        ::close(fd);
    }

    // QProcess hands over text only: the shell makes the byte.
    QProcess ctl;
    QProcessEnvironment environment = home.environment();
    environment.insert(QStringLiteral("FOLDER"), folder);
    ctl.setProcessEnvironment(environment);
    ctl.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("exec \"$@\" \"$(printf '%s/bad\\377name.txt' \"$FOLDER\")\""),
            QStringLiteral("sh"), QStringLiteral(QV_AGENTCTL_BINARY), QStringLiteral("--socket"),
            AgentRun::socketPath(home), QStringLiteral("upload"), QStringLiteral("--user"),
            QStringLiteral("u1"), QStringLiteral("--meeting"), QStringLiteral("m1")});
    ASSERT_TRUE(ctl.waitForFinished(60000));
    const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    ASSERT_EQ(ctl.exitCode(), 0) << err.toStdString() << out.toStdString() << agent.output().toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(folder + QStringLiteral("/bad\uFFFDname.txt -> http://")))
        << out.toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(".txt"))) << out.toStdString();

    EXPECT_TRUE(storedAt(lines[0]) == contents);
}

// The Agent reports to its newest connection only and closes the one it
// replaced: an upload whose link another program took over says so.
TEST_F(UploadProcessTest, AgentctlUploadWhoseLinkIsReplacedEndsWithAnError)
{
    AgentRun agent(home, storageEnvironment(server));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    // Large enough that the link is taken over while it uploads.
    const QString path
        = writeFile(home.file(QStringLiteral("files/Recording.mov")), randomBytes(64 << 20, 3));
    QProcess ctl;
    ctl.setProcessEnvironment(home.environment());
    ctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
            QStringLiteral("--quiet"), QStringLiteral("--user"), QStringLiteral("u1"),
            QStringLiteral("--meeting"), QStringLiteral("m1"), path});
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("fromPath ") + path)) << agent.output().toStdString();
    MainAppPeer other(AgentRun::socketPath(home));
    ASSERT_TRUE(other.waitForCall(QStringLiteral("readyForAppUploads"))) << agent.output().toStdString();

    ASSERT_TRUE(waitFor([&] { return ctl.state() == QProcess::NotRunning; }, 60000));
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    EXPECT_EQ(ctl.exitCode(), 1) << err.toStdString();
    // The Agent closes the link a newer one replaced.
    EXPECT_TRUE(
        err.contains(QStringLiteral("the link to the Agent was lost before the upload's last report")))
        << err.toStdString();
    // The reports went to the newer connection.
    EXPECT_TRUE(other.waitForCall(QStringLiteral("uploadSucceeded:"))) << agent.output().toStdString();
}

// A picture whose thumbnail the service refuses is not stored whole: agentctl
// says so and fails, though the picture itself is stored.
TEST_F(UploadProcessTest, AgentctlFailsWhenAThumbnailIsNotStored)
{
    S3FaultProxy proxy(server.port());
    proxy.answerInstead("PUT", "_thumb.png", 1, 99,
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QProcessEnvironment environment = storageEnvironment(server);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), proxy.endpoint());
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    QDir().mkpath(home.file(QStringLiteral("files")));
    const QString photo = home.file(QStringLiteral("files/Q&A #1 [draft].jpg"));
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(photo, "JPEG"));
    const QString pdf = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), "%PDF-1.4\n%%EOF\n");

    QProcess ctl;
    ctl.setProcessEnvironment(home.environment());
    ctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
            QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"), QStringLiteral("m2"),
            QStringLiteral("--quiet"), photo, pdf});
    // The proxy works on this thread: the event loop runs while agentctl does.
    ASSERT_TRUE(waitFor([&] { return ctl.state() == QProcess::NotRunning; }, 60000));
    const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    EXPECT_EQ(ctl.exitCode(), 1) << err.toStdString() << out.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("the thumbnail of ") + photo
        + QStringLiteral(" failed: Request failed: forbidden (403)")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("1 thumbnail(s) could not be stored"))) << err.toStdString();
    // Both main objects went up, and the picture's line says it has no thumbnail.
    EXPECT_TRUE(out.contains(photo + QStringLiteral(" -> http://"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("(no thumbnail)"))) << out.toStdString();
    EXPECT_TRUE(out.contains(pdf + QStringLiteral(" -> http://"))) << out.toStdString();
    EXPECT_EQ(proxy.requests("PUT", "_thumb.png").size(), 1);
}

// A key ID whose secret file cannot be had: the start-up says so, naming the
// setting and the file, and the upload fails without a request reaching the
// store, so that nothing goes out unsigned.
TEST_F(UploadProcessTest, AKeyIdWithoutItsSecretFileIsAStartUpErrorAndNothingIsSentUnsigned)
{
    const struct
    {
        const char* name;
        QString secretFile;
        const char* problem;
    } cases[] = {
        {"missing", home.file(QStringLiteral("no-such-secret")), "cannot be read"},
        {"empty", writeFile(home.file(QStringLiteral("empty-secret")), "\n"),
            "holds nothing on its first line"},
    };
    const QString file = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), "%PDF-1.4\n%%EOF\n");
    for (const auto& c : cases) {
        S3FaultProxy proxy(server.port());
        QProcessEnvironment environment = storageEnvironment(server);
        environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), proxy.endpoint());
        environment.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), QString());
        environment.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY_FILE"), c.secretFile);
        environment.insert(
            QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY_FILE"), home.file(QStringLiteral("no-such-key")));
        AgentRun agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        const QString log = agent.output();
        EXPECT_TRUE(log.contains(QStringLiteral("AGENT: error: s3.secret_access_key_file %1 %2")
                                     .arg(c.secretFile, QLatin1String(c.problem))))
            << c.name << "\n"
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("uploads fail without sending anything"))) << c.name;
        EXPECT_TRUE(log.contains(QStringLiteral("AGENT: error: analytics.write_key_file ")
            + home.file(QStringLiteral("no-such-key"))))
            << c.name;

        QProcess ctl;
        ctl.setProcessEnvironment(home.environment());
        ctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
            {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
                QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"),
                QStringLiteral("m1"), QStringLiteral("--quiet"), file});
        ASSERT_TRUE(waitFor([&] { return ctl.state() == QProcess::NotRunning; }, 60000)) << c.name;
        const QString err = QString::fromUtf8(ctl.readAllStandardError());
        EXPECT_EQ(ctl.exitCode(), 1) << c.name << ": " << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("s3.access_key_id is set but s3.secret_access_key_file")))
            << c.name << ": " << err.toStdString();
        EXPECT_EQ(proxy.requests().size(), 0) << c.name;
        agent.signal(SIGTERM);
        ASSERT_TRUE(agent.waitForExit().has_value()) << c.name;
    }
}

// Pictures whose headers claim billions of pixels are refused before they are
// decoded: their thumbnails fall back to the file's icon at once, the Agent's
// memory stays put, and the pictures themselves are stored.
TEST_F(UploadProcessTest, PicturesThatClaimBillionsOfPixelsAreStoredWithoutBeingDecoded)
{
    S3FaultProxy proxy(server.port());
    QProcessEnvironment environment = storageEnvironment(server);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), proxy.endpoint());
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString png = writeFile(home.file(QStringLiteral("files/bomb.png")), pngBomb());
    const QByteArray jpegBytes = jpegBomb();
    ASSERT_FALSE(jpegBytes.isEmpty());
    const QString jpeg = writeFile(home.file(QStringLiteral("files/bomb.jpg")), jpegBytes);
    // A real picture in the same hand-over still gets its preview.
    const QString photo = home.file(QStringLiteral("files/photo.jpg"));
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(photo, "JPEG"));

    const qint64 before = peakResidentBytes(agent.pid());
    QElapsedTimer elapsed;
    elapsed.start();
    QProcess ctl;
    ctl.setProcessEnvironment(home.environment());
    ctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
            QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"), QStringLiteral("m1"),
            png, jpeg, photo});
    ASSERT_TRUE(waitFor([&] { return ctl.state() == QProcess::NotRunning; }, 60000))
        << agent.output().toStdString();
    const qint64 ms = elapsed.elapsed();
    const qint64 peak = peakResidentBytes(agent.pid());
    const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
    const QString err = QString::fromUtf8(ctl.readAllStandardError());
    EXPECT_EQ(ctl.exitCode(), 0) << err.toStdString() << out.toStdString();
    for (const QString& path : {png, jpeg, photo}) {
        EXPECT_TRUE(out.contains(path + QStringLiteral(" -> http://"))) << out.toStdString();
    }
    EXPECT_EQ(proxy.requests("PUT", "_thumb.png").size(), 3);
    std::cout << "two bombs and a photo: " << ms
              << " ms from the hand-over to the last report; the Agent's peak " << (before >> 20)
              << " MiB before, " << (peak >> 20) << " MiB after\n";
    EXPECT_LT(peak - before, (qint64(64) << 20) + kSanitizerMemorySlack);
}

// The real Agent against Ceph's RADOS Gateway, through a proxy that counts
// what is sent, with files in parts of 5 MiB.
class RgwUploadProcess : public RgwTest
{
protected:
    QProcessEnvironment environment(const S3FaultProxy& proxy, qint64 partSize) const
    {
        QProcessEnvironment environment
            = bucketEnvironment(proxy.endpoint(), bucket, rgw->accessKeyId(), rgw->secret());
        environment.insert(QStringLiteral("QUORVANDEL_S3_MULTIPART_THRESHOLD"), QStringLiteral("5MiB"));
        environment.insert(QStringLiteral("QUORVANDEL_S3_PART_SIZE"), QString::number(partSize));
        // Two parts at a time: the kill at 60 % then always finds parts still to send.
        environment.insert(QStringLiteral("QUORVANDEL_S3_PARTS_IN_FLIGHT"), QStringLiteral("2"));
        // And at most 12 MiB/s: the last four parts of the first file take
        // over a second, so a loaded machine that looks late still kills
        // before they are stored.
        if (qEnvironmentVariableIntValue("QV_RESUME_FILE_MIB") == 0) {
            environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("12MiB"));
        }
        return environment;
    }

    // The job's multipart record: its one upload, or an empty map.
    QVariantMap recordedUpload(const QString& jobKey) const
    {
        const auto record
            = plist::readFile(home.file(QStringLiteral("data/com.quorvandel/UploadParts/") + jobKey));
        return record ? record->toMap().value(QStringLiteral("uploads")).toList().value(0).toMap()
                      : QVariantMap();
    }

    // A file of random bytes written a MiB at a time; "SIZE SHA256" of it.
    static QString writeRandomFile(const QString& path, qint64 size, quint32 seed)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QCryptographicHash sha(QCryptographicHash::Sha256);
        for (qint64 written = 0; written < size;) {
            const QByteArray chunk = randomBytes(std::min<qint64>(1 << 20, size - written), seed++);
            file.write(chunk);
            sha.addData(chunk);
            written += chunk.size();
        }
        return QStringLiteral("%1 %2").arg(size).arg(QString::fromLatin1(sha.result().toHex()));
    }

    ScratchHome home;
};

// Killed at 60 % of a file in ten parts, the Agent continues the same upload
// at its next start: it lists the parts, sends none of those it had recorded
// and completes the object, which reads back whole. Two other jobs were cut
// short too: one is cancelled after the restart, the other's bookmark file
// was removed while no Agent ran. Both uploads are aborted, and none is left
// open in the bucket.
TEST_F(RgwUploadProcess, AKilledMultipartUploadGoesOnFromItsFirstMissingPartAndNoneStaysOpen)
{
    S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    // A larger run by hand: QV_RESUME_FILE_MIB=1024 QV_RESUME_PART_MIB=16 (the
    // first file's size and the part size; the others have ten parts).
    const qint64 kPart = qint64(qEnvironmentVariableIntValue("QV_RESUME_PART_MIB") > 0
                                 ? qEnvironmentVariableIntValue("QV_RESUME_PART_MIB")
                                 : 5)
        << 20;
    const qint64 firstSize = qEnvironmentVariableIntValue("QV_RESUME_FILE_MIB") > 0
        ? qint64(qEnvironmentVariableIntValue("QV_RESUME_FILE_MIB")) << 20
        : 10 * kPart - 1000;
    const int kParts = int((firstSize + kPart - 1) / kPart);
    QStringList digests;
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        paths << home.file(QStringLiteral("files/recording %1.mov").arg(i));
        digests << writeRandomFile(paths.last(), i == 0 ? firstSize : 10 * kPart - 1000, quint32(200 + i));
    }
    const QStringList jobs {QStringLiteral("u1+m1"), QStringLiteral("u1+m2"), QStringLiteral("u1+m3")};
    QList<QVariantMap> atKill;
    {
        AgentRun agent(home, environment(proxy, kPart));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.isConnected());
        const auto handOver = [&](int i) {
            app.client().uploadContent(
                {QVariantMap {{QAgentUploadSourceBookmarkKey, bookmark::make(paths[i])}}},
                QStringLiteral("u1"), QStringLiteral("m%1").arg(i + 1));
        };
        const auto partsSent = [&](const char* meeting) {
            return int(proxy.requests("PUT", QByteArray("/meetings/") + meeting + "/").size());
        };
        // The other two join a few parts before the kill, so that they are under way then.
        handOver(0);
        ASSERT_TRUE(waitFor([&] { return partsSent("m1") >= kParts * 6 / 10 - 3; }, 600000));
        handOver(1);
        handOver(2);
        // About 60 % of the first file has reached the service, and some of the others.
        ASSERT_TRUE(waitFor(
            [&] { return partsSent("m1") >= kParts * 6 / 10 && partsSent("m2") > 0 && partsSent("m3") > 0; },
            600000))
            << agent.output().toStdString();
        agent.signal(SIGKILL);
        ASSERT_FALSE(agent.waitForExit().has_value()) << "killed, not ended";
        for (const QString& job : jobs) {
            atKill << recordedUpload(job);
        }
    }
    QSet<int> recorded;
    for (const QVariant& part : atKill[0].value(QStringLiteral("parts")).toList()) {
        recorded.insert(part.toMap().value(QStringLiteral("number")).toInt());
    }
    EXPECT_GE(recorded.size(), 1) << "stored parts are recorded as they complete";
    ASSERT_LT(recorded.size(), kParts) << "the upload was cut short";
    QFile::remove(home.file(QStringLiteral("data/com.quorvandel/UploadContent/u1+m3")));
    // The proxy may still be taking in what the killed Agent had on its way.
    qsizetype sentBefore = -1;
    QElapsedTimer quiet;
    quiet.start();
    waitFor([&] {
        if (proxy.requests().size() != sentBefore) {
            sentBefore = proxy.requests().size();
            quiet.restart();
        }
        return quiet.elapsed() > 1000;
    });

    QElapsedTimer sinceRestart;
    sinceRestart.start();
    AgentRun again(home, environment(proxy, kPart));
    ASSERT_TRUE(again.waitUntilServing()) << again.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());
    app.client().cancelUploadForMeetingID(QStringLiteral("m2"));
    const QString bookmarkFile = home.file(QStringLiteral("data/com.quorvandel/UploadContent/u1+m1"));
    ASSERT_TRUE(waitFor(
        [&] {
            // Removed once it lists nothing.
            return !QFile::exists(bookmarkFile);
        },
        600000))
        << again.output().toStdString();
    const qint64 restartToDoneMs = sinceRestart.elapsed();

    const QString key = atKill[0].value(QStringLiteral("key")).toString();
    EXPECT_EQ(rgw->objectDigest(bucket, key), digests[0]);
    // After the restart: the listing, and only parts that had not been recorded.
    const QRegularExpression partNumber(QStringLiteral("partNumber=([0-9]+)"));
    qint64 bytesResent = 0;
    int partsResent = 0;
    int listings = 0;
    for (const S3FaultProxy::Request& request : proxy.requests().mid(sentBefore)) {
        const QString target = QString::fromLatin1(request.target);
        if (!target.contains(QStringLiteral("/meetings/m1/"))) {
            continue;
        }
        EXPECT_FALSE(target.endsWith(QStringLiteral("?uploads"))) << "a new upload was made";
        if (request.method == "PUT") {
            const int number = partNumber.match(target).captured(1).toInt();
            EXPECT_FALSE(recorded.contains(number)) << "part " << number << " was sent again";
            bytesResent += request.bodySize;
            ++partsResent;
        }
        listings += request.method == "GET" ? 1 : 0;
    }
    EXPECT_EQ(partsResent, kParts - recorded.size());
    EXPECT_LE(bytesResent, (kParts - recorded.size()) * kPart);
    std::cout << "file " << firstSize << " bytes in " << kParts << " parts; " << recorded.size()
              << " parts recorded at the kill; after the restart " << partsResent << " parts, " << bytesResent
              << " bytes sent; " << restartToDoneMs << " ms from the restart to the object\n";
    EXPECT_EQ(listings, 1);
    // The cancelled job's upload and the one whose bookmark file went are aborted.
    EXPECT_TRUE(waitFor([&] { return rgw->uploads(bucket).isEmpty(); }, 30000))
        << rgw->uploads(bucket).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(rgw->keys(bucket), QStringList {key});
    EXPECT_TRUE(waitFor([&] {
        return QDir(home.file(QStringLiteral("data/com.quorvandel/UploadParts"))).isEmpty();
    })) << "records left";
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitForExit(), 0);
}

} // namespace
} // namespace qv::test
