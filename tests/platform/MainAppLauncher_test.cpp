#include "platform/MainAppLauncher.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(MainAppLauncherTest, SplitsLikeAShellWithoutExpanding)
{
    const struct
    {
        const char* command;
        std::optional<QStringList> words;
    } cases[] = {
        {"quorvandel", QStringList {"quorvandel"}},
        {"  /opt/q/bin/quorvandel   --agent  ", QStringList {"/opt/q/bin/quorvandel", "--agent"}},
        {"'/opt/my app/q' 'a b'", QStringList {"/opt/my app/q", "a b"}},
        {R"("say \"hi\" \$HOME" 'it''s')", QStringList {R"(say "hi" $HOME)", "its"}},
        {R"(a\ b c\\d)", QStringList {"a b", R"(c\d)"}},
        {"q $(rm -rf ~); `id` *", QStringList {"q", "$(rm", "-rf", "~);", "`id`", "*"}},
        {"''", QStringList {""}},
        {"", QStringList {}},
        {"'open", std::nullopt},
        {"\"open", std::nullopt},
        {"trailing\\", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::splitCommandLine(c.command), c.words) << c.command;
    }
}

TEST(MainAppLauncherTest, StartsTheProgramDetached)
{
    qv::test::ScratchHome home;
    const QString script = home.file("main app");
    const QString marker = home.file("ran");
    qv::test::writeFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$1\"\n");
    QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);

    QString error;
    ASSERT_TRUE(qv::launchMainApp(QStringLiteral("'%1' '%2' 'two words'").arg(script, marker), &error))
        << error.toStdString();
    ASSERT_TRUE(qv::test::waitFor([&] { return QFile::exists(marker) && QFile(marker).size() > 0; }, 5000));
    EXPECT_EQ(QString::fromUtf8(qv::test::readFile(marker)), marker + "|two words|");

    EXPECT_FALSE(qv::launchMainApp(home.file("missing"), &error));
    EXPECT_TRUE(error.contains("cannot start")) << error.toStdString();
    EXPECT_FALSE(qv::launchMainApp("   ", &error));
    EXPECT_FALSE(qv::launchMainApp("'unterminated", &error));
}

} // namespace
