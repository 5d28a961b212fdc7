#include "core/AgentHarness.h"
#include "support/HostilePlists.h"
#include "support/ProcessMemory.h"
#include "support/StoredEvents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace qv::test {
namespace {

QByteArray framed(const QByteArray& body)
{
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), length);
    return QByteArray(length, 4) + body;
}

// A dictionary whose one value is the bomb, as a call would carry it.
QByteArray bombInADictionary()
{
    QList<QByteArray> objects {QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2)};
    for (quint32 i = 0; i < 30; ++i) {
        objects << arrayObject({i + 3, i + 3});
    }
    objects << QByteArray("\x10\x07", 2);
    return binaryPlist(objects);
}

struct Hostile
{
    const char* name;
    QByteArray bytes;
};

QList<Hostile> hostileLists()
{
    return {{"a reference bomb", bombInADictionary()}, {"90,000 deep", deepBinaryList(90000)}};
}

const struct
{
    const char* name;
    XmlHiding hiding;
} kXmlHidings[] = {
    {"closings in a comment", XmlHiding::Comment},
    {"closings in CDATA", XmlHiding::Cdata},
    {"closings in a processing instruction", XmlHiding::Instruction},
    {"closings in a DOCTYPE", XmlHiding::Doctype},
};

// The longest round trip on the link the Agent may take while it works. A
// main thread held by a FIFO never answers; one that goes on answers in
// milliseconds (the tests print the worst they saw), and the bound leaves
// room for a loaded machine and a sanitized build.
constexpr qint64 kLinkAnswerMs = 1000;

// How long a round trip on the link takes; -1 when none comes back (in 10 s).
qint64 roundTripMs(MainAppPeer& app)
{
    QElapsedTimer trip;
    trip.start();
    return app.sync() ? trip.elapsed() : -1;
}

} // namespace

// A bookmark is XML the call carries as data: one that hides its nesting
// behind closing tags XML skips is no bookmark, and the Agent keeps serving,
// then and at its next start, which finds the hand-over it recorded.
TEST(HostileFiles, BookmarksHidingTheirNestingLeaveTheAgentServing)
{
    for (const auto& c : kXmlHidings) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        std::optional<AgentRun> agent(std::in_place, home);
        ASSERT_TRUE(agent->waitUntilServing()) << agent->output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
            {{QStringLiteral("uploadContent"),
                 QVariantList {QVariantMap {{QAgentUploadSourceBookmarkKey, hiddenXmlNesting(c.hiding)}}}},
                {QStringLiteral("forUserID"), QStringLiteral("u1")},
                {QStringLiteral("meetingID"), QStringLiteral("m1")}});
        // A crash shows at once; a sanitized build on a loaded machine may
        // take a while to read and refuse the 4 MB bookmark.
        EXPECT_TRUE(app.sync(60000)) << agent->output().toStdString();
        MainAppPeer next(AgentRun::socketPath(home));
        EXPECT_TRUE(next.waitForCall(QStringLiteral("agentCanTerminate:"))) << agent->output().toStdString();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0);
        agent.emplace(home);
        EXPECT_TRUE(agent->waitUntilServing()) << agent->output().toStdString();
    }
}

// The same bytes as any stored property list of the Agent's: it starts and
// serves, the file is set aside beside itself as <name>.bad-<time> with its
// bytes, which is said once, and the next start has nothing to set aside.
TEST(HostileFiles, StoredListsHidingTheirNestingAreSetAside)
{
    const QByteArray bytes = hiddenXmlNesting(XmlHiding::Comment);
    for (const char* file :
        {"config/quorvandel/com.quorvandel.Agent.plist", "data/com.quorvandel.Agent/analytics",
            "data/com.quorvandel/UploadContent/u1+m1", "data/com.quorvandel/UploadParts/u1+m1"}) {
        SCOPED_TRACE(file);
        ScratchHome home;
        const QString path = writeFile(home.file(QLatin1String(file)), bytes);
        const QDir folder = QFileInfo(path).dir();
        const QString name = QFileInfo(path).fileName();
        const QRegularExpression asideName(
            QStringLiteral("^%1\\.bad-\\d{8}T\\d{6}$").arg(QRegularExpression::escape(name)));
        auto setAside = [&] { return folder.entryList({name + QStringLiteral(".bad-*")}, QDir::Files); };
        {
            AgentRun agent(home);
            if (!agent.waitUntilServing()) {
                ADD_FAILURE() << agent.output().toStdString();
                continue;
            }
            MainAppPeer app(AgentRun::socketPath(home));
            EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:")))
                << agent.output().toStdString();
            ASSERT_EQ(setAside().size(), 1) << folder.entryList().join(QLatin1Char(' ')).toStdString();
            EXPECT_TRUE(asideName.match(setAside().first()).hasMatch()) << setAside().first().toStdString();
            EXPECT_EQ(readFile(folder.filePath(setAside().first())), bytes);
            EXPECT_NE(readFile(path), bytes);
            EXPECT_EQ(agent.logMessages().filter(QStringLiteral("ignoring the file %1:").arg(path)).size(), 1)
                << agent.output().toStdString();
            agent.signal(SIGTERM);
            EXPECT_EQ(agent.waitForExit(), 0);
        }
        AgentRun again(home);
        EXPECT_TRUE(again.waitUntilServing()) << again.output().toStdString();
        EXPECT_EQ(again.logMessages().filter(QStringLiteral("set aside")).size(), 0)
            << again.output().toStdString();
        EXPECT_EQ(setAside().size(), 1);
    }
}

// A frame whose property list would expand past the limits is a bad frame: the
// connection closes at once, the Agent's memory stays put and the next main
// app is served.
TEST(HostileFiles, FramesOverTheLimitsCloseTheConnection)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const qint64 before = residentBytes(agent.pid());
    for (const Hostile& hostile : hostileLists()) {
        // The shipped client cannot send such a frame: a raw socket does.
        QLocalSocket app;
        app.connectToServer(AgentRun::socketPath(home));
        ASSERT_TRUE(app.waitForConnected(5000));
        app.write(framed(hostile.bytes));
        app.flush();
        EXPECT_TRUE(waitFor([&] { return app.state() == QLocalSocket::UnconnectedState; }, 10000))
            << hostile.name;
        EXPECT_LT(residentBytes(agent.pid()) - before, 16 * 1024 * 1024) << hostile.name;
    }
    MainAppPeer next(AgentRun::socketPath(home));
    EXPECT_TRUE(next.waitForCall(QStringLiteral("agentCanTerminate:"))) << agent.output().toStdString();
}

// The same bytes as any of the Agent's stored files read as no file: the
// Agent starts as usual and says once which file it ignored. In a whole frame
// of the analytics journal they are no record, and the record after them is
// kept.
TEST(HostileFiles, StoredFilesOverTheLimitsAreIgnored)
{
    const QStringList files {QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist"),
        QStringLiteral("data/com.quorvandel.Agent/analytics"),
        QStringLiteral("data/com.quorvandel.Agent/analytics.journal"),
        QStringLiteral("data/com.quorvandel/UploadContent/u1+m1")};
    for (const Hostile& hostile : hostileLists()) {
        ScratchHome home;
        for (const QString& file : files) {
            writeFile(home.file(file), hostile.bytes);
        }
        AgentRun agent(home);
        ASSERT_TRUE(agent.waitUntilServing()) << hostile.name << agent.output().toStdString();
        for (const QString& file : files) {
            EXPECT_EQ(agent.logMessages()
                          .filter(QStringLiteral("ignoring the file %1:").arg(home.file(file)))
                          .size(),
                1)
                << hostile.name << " " << file.toStdString() << agent.output().toStdString();
        }
    }
    const QByteArray record
        = *plist::serialize(QVariantMap {{QStringLiteral("event"), QStringLiteral("Kept")},
                                {QStringLiteral("properties"), QVariantMap {}}},
            plist::Format::Binary);
    for (const Hostile& hostile : hostileLists()) {
        ScratchHome home;
        writeFile(home.file(QStringLiteral("data/com.quorvandel.Agent/analytics.journal")),
            "QVJ1" + journalFrame(hostile.bytes) + journalFrame(record));
        AgentRun agent(home);
        ASSERT_TRUE(agent.waitUntilServing()) << hostile.name << agent.output().toStdString();
        EXPECT_TRUE(agent.stateReport().contains(QStringLiteral(" events 1 "))) << hostile.name;
    }
}

// Links, a FIFO or a device in place of the user defaults, the events file or
// its journal are neither followed nor read: the Agent starts, writes files of
// its own in their place, and what they pointed to is unchanged.
TEST(HostileFiles, WhatStandsInPlaceOfAnOwnFileIsNeverFollowed)
{
    const QStringList files {QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist"),
        QStringLiteral("data/com.quorvandel.Agent/analytics"),
        QStringLiteral("data/com.quorvandel.Agent/analytics.journal")};
    const struct
    {
        const char* name;
        std::function<void(const QString& path, const QString& decoy)> make;
    } cases[] = {
        {"a link to a decoy", [](const QString& path, const QString& decoy) { QFile::link(decoy, path); }},
        {"a link to /dev/zero",
            [](const QString& path, const QString&) { QFile::link(QStringLiteral("/dev/zero"), path); }},
        {"a FIFO",
            [](const QString& path, const QString&) { ::mkfifo(QFile::encodeName(path).constData(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const QString decoy = writeFile(home.file(QStringLiteral("shadow")), "root:*:19000:0:99999:7:::\n");
        for (const QString& file : files) {
            QDir().mkpath(QFileInfo(home.file(file)).absolutePath());
            c.make(home.file(file), decoy);
        }
        AgentRun agent(home);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("trackEvent:user:properties:"),
            {{QStringLiteral("trackEvent"), QStringLiteral("Clicked")},
                {QStringLiteral("properties"), QVariantMap {}}});
        ASSERT_TRUE(app.sync());
        for (const QString& file : files) {
            EXPECT_TRUE(waitFor([&] { return QFileInfo(home.file(file)).isFile(); })) << file.toStdString();
            EXPECT_FALSE(QFileInfo(home.file(file)).isSymLink()) << file.toStdString();
        }
        EXPECT_EQ(readFile(decoy), "root:*:19000:0:99999:7:::\n");
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
}

// A FIFO where the settings file, or a secret's file, should be is no file:
// the Agent starts, says which file it ignored, and answers on the link at once.
TEST(HostileFiles, AFifoForTheSettingsIsNoSettingsFile)
{
    const struct
    {
        const char* name;
        const char* variable; // names the FIFO
        const char* logged; // what the log line calls it
    } cases[] = {
        {"the settings file", "QUORVANDEL_AGENT_CONFIG", "the settings file"},
        {"the secret key's file", "QUORVANDEL_S3_SECRET_ACCESS_KEY_FILE",
            "the file of s3.secret_access_key_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const QString fifo = home.file(QStringLiteral("pipe.conf"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QProcessEnvironment environment;
        environment.insert(QLatin1String(c.variable), fifo);
        QElapsedTimer started;
        started.start();
        AgentRun agent(home, environment);
        if (!agent.waitUntilServing()) {
            ADD_FAILURE() << "not serving after " << started.elapsed() << " ms\n"
                          << agent.output().toStdString();
            continue;
        }
        const qint64 startMs = started.elapsed();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.isConnected());
        const qint64 tripMs = roundTripMs(app);
        std::cout << c.name << " a FIFO: serving after " << startMs << " ms, first round trip " << tripMs
                  << " ms\n";
        EXPECT_GE(tripMs, 0);
        EXPECT_LT(tripMs, kLinkAnswerMs);
        EXPECT_EQ(agent.logMessages()
                      .filter(QStringLiteral("ignoring %1 %2: it is not a regular file")
                                  .arg(QLatin1String(c.logged), fifo))
                      .size(),
            1)
            << agent.output().toStdString();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
}

using HostileContentFiles = AgentWithS3ServerTest;

// A content file's path swapped with a FIFO every millisecond while the main
// app hands uploads of it over, so that some check or open of it finds the
// FIFO: the Agent never waits on it. The link answers throughout, and every
// item ends, stored or failed.
TEST_F(HostileContentFiles, AContentFileSwappedWithAFifoNeverHoldsTheAgentUp)
{
    const QString path = home.file(QStringLiteral("files/swapped.jpg"));
    const QString other = home.file(QStringLiteral("files/other"));
    QDir().mkpath(home.file(QStringLiteral("files")));
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(path, "JPEG"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(other).constData(), 0600), 0);

    AgentRun agent(home,
        bucketEnvironment(server.endpoint(), server.bucket(), QLatin1String(S3Server::kAccessKeyId),
            QLatin1String(S3Server::kSecret)));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());

    std::atomic<bool> swapping {true};
    std::thread swapper([&] {
        const QByteArray from = QFile::encodeName(path);
        const QByteArray to = QFile::encodeName(other);
        while (swapping) {
            ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Ten seconds of hand-overs, each followed by a round trip on the link
    // once it is taken (a hand-over waits for the disk: its ledger entry and
    // bookmark file are synced before it returns).
    QElapsedTimer swapped;
    swapped.start();
    qint64 worstMs = 0;
    qint64 worstHandOverMs = 0;
    int handedOver = 0;
    while (swapped.elapsed() < 10000) {
        app.client().uploadContent(
            {fileItem(path)}, QStringLiteral("u1"), QStringLiteral("m%1").arg(handedOver++));
        const qint64 handOverMs = roundTripMs(app);
        const qint64 tripMs = handOverMs < 0 ? -1 : roundTripMs(app);
        if (tripMs < 0) {
            worstMs = -1;
            break;
        }
        worstHandOverMs = std::max(worstHandOverMs, handOverMs);
        worstMs = std::max(worstMs, tripMs);
    }
    swapping = false;
    swapper.join();
    std::cout << "worst round trip on the link over " << handedOver << " hand-overs: " << worstMs
              << " ms (with a hand-over before it: " << worstHandOverMs << " ms)\n";
    ASSERT_GE(worstMs, 0) << "the link did not answer after " << handedOver << " hand-overs";
    EXPECT_LT(worstMs, kLinkAnswerMs);
    EXPECT_TRUE(waitFor(
        [&] {
            return app.selectors().count(QStringLiteral("uploadSucceeded:"))
                + app.selectors().count(QStringLiteral("uploadFailed:"))
                >= handedOver;
        },
        30000))
        << app.selectors().count(QStringLiteral("uploadSucceeded:")) << " stored, "
        << app.selectors().count(QStringLiteral("uploadFailed:")) << " failed of " << handedOver;
}

} // namespace qv::test
