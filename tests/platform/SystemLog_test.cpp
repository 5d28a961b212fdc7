#include "foundation/SystemLog.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace qv;

namespace {

// What systemLog() writes to standard error while no sink is installed.
QByteArray standardErrorOf(const std::function<void()>& body)
{
    test::ScratchHome home;
    const QString path = home.file(QStringLiteral("stderr"));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return test::readFile(path);
}

} // namespace

TEST(SystemLog, OneLinePerMessageEndingInTheMessage)
{
    const QString message = QStringLiteral("AGENT: upload of Œuvre d'été.png -- 100%% done %s");
    const QByteArray out = standardErrorOf([&] {
        systemLog(message);
        systemLog(QStringLiteral("AGENT: second"));
    });
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_EQ(lines.size(), 3) << out.toStdString();
    EXPECT_TRUE(lines[2].isEmpty());
    EXPECT_TRUE(lines[0].endsWith(": " + message.toUtf8())) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(": AGENT: second"));
    static const QRegularExpression prefix(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}.* "
                       "quorvandel-agent\\[\\d+\\]: AGENT: second$"));
    EXPECT_TRUE(prefix.match(QString::fromUtf8(lines[1])).hasMatch()) << lines[1].toStdString();
}

TEST(SystemLog, LineBreaksInAMessageCannotForgeALine)
{
    const QString forged
        = QStringLiteral("AGENT: name x\n2026-01-01T00:00:00 quorvandel-agent[1]: AGENT: fake\rCR")
        + QChar(0x2028) + QStringLiteral("LS") + QChar(0x2029) + QChar(0x85) + QChar(0x0b) + QChar(0x0c)
        + QChar(0) + QStringLiteral("end");
    const QByteArray out = standardErrorOf([&] { systemLog(forged); });
    EXPECT_EQ(out.count('\n'), 1) << out.toStdString();
    EXPECT_EQ(out.count('\r'), 0);
    EXPECT_FALSE(out.contains('\0'));
    EXPECT_TRUE(
        out.endsWith("AGENT: name x\\n2026-01-01T00:00:00 quorvandel-agent[1]: AGENT: fake\\rCR\\u2028LS"
                     "\\u2029\\u0085\\u000b\\u000c\\u0000end\n"))
        << out.toStdString();

    test::LogCapture log;
    systemLog(QStringLiteral("a\nb"));
    EXPECT_EQ(log.lines(), QStringList {QStringLiteral("a\\nb")});
}

TEST(SystemLog, OperationNames)
{
    EXPECT_EQ(operationName("QAgent", "canTerminate"), QStringLiteral("-[QAgent canTerminate]"));
    EXPECT_EQ(operationName("QAgent", "uploadContent:forUserID:meetingID:"),
        QStringLiteral("-[QAgent uploadContent:forUserID:meetingID:]"));
}
