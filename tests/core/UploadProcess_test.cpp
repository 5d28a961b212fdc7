#include "core/AgentHarness.h"
#include "net/CurlHttpClient.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>

#include <csignal>
#include <gtest/gtest.h>

// The real Agent process uploading to s3rver, driven as the main app or through agentctl.
namespace qv::test {
namespace {

QProcessEnvironment storageEnvironment(const S3Server& server)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), server.endpoint());
    environment.insert(QStringLiteral("QUORVANDEL_S3_SECURE"), QStringLiteral("false"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_ADDRESSING"), QStringLiteral("path"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_BUCKET"), server.bucket());
    environment.insert(QStringLiteral("QUORVANDEL_S3_ACCESS_KEY_ID"), QLatin1String(S3Server::kAccessKeyId));
    environment.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), QLatin1String(S3Server::kSecret));
    return environment;
}

class UploadProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
    }

    ScratchHome home;
    S3Server server;
};

TEST_F(UploadProcessTest, AnAgentKilledMidJobTakesItUpAtItsNextStartWithoutLosingOrRepeatingAFile)
{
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

    {
        AgentRun agent(home, storageEnvironment(server));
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

    AgentRun again(home, storageEnvironment(server));
    ASSERT_TRUE(waitFor(
        [&] {
            whole = whole && progressIsWhole();
            const auto bookmarks = plist::readFile(bookmarkFile);
            return bookmarks && bookmarks->toList().isEmpty();
        },
        60000))
        << again.output().toStdString();
    EXPECT_TRUE(whole) << "a progress read found no whole record";
    EXPECT_GT(progressReads, 0);

    // Every file is stored; those stored before the kill exactly once. Only the
    // one in flight at the kill may be there twice: the server may have stored
    // it in the moment before the Agent could learn it.
    const QList<QByteArray> objects = server.storedObjects();
    int twice = 0;
    for (int i = 0; i < 10; ++i) {
        const QString path = home.file(QStringLiteral("files/part %1.bin").arg(i));
        const qsizetype copies = objects.count(contents[i]);
        EXPECT_GE(copies, 1) << "file " << i << " was lost";
        if (reportedBeforeKill.contains(path)) {
            EXPECT_EQ(copies, 1) << "file " << i << " was sent again";
        } else if (copies > 1) {
            ++twice;
        }
    }
    EXPECT_LE(twice, 1);
    EXPECT_LE(objects.size(), 11);
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitForExit(), 0);
}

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

    CurlHttpClient http;
    std::optional<HttpResponse> response;
    HttpRequest request;
    request.url = QUrl(lines[0].mid(lines[0].indexOf(QStringLiteral("-> ")) + 3));
    http.send(request, [&](const HttpResponse& answer) { response = answer; });
    ASSERT_TRUE(waitFor([&] { return response.has_value(); }));
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == pdf);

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
    EXPECT_EQ(cancel.exitCode(), 0) << cancel.readAllStandardError().toStdString();
    EXPECT_EQ(cancel.readAllStandardOutput(), QByteArray("cancelled m9\n"));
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

} // namespace
} // namespace qv::test
