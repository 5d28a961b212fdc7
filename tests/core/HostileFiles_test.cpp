#include "core/AgentHarness.h"
#include "support/HostilePlists.h"
#include "support/ProcessMemory.h"
#include "support/StoredEvents.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QtEndian>

#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace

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

} // namespace qv::test
