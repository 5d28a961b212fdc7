// Whether the Agent can have a display, asked before Qt's platform plugin is
// loaded: the platform list of QT_QPA_PLATFORM, an X server that answers, a
// Wayland compositor's socket that takes a connection.
#include "statusmenu/DisplayCheck.h"
#include "support/TestSupport.h"

#include <QLocalServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(DisplayCheck, FollowsThePlatformListAndWhatAnswers)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QLocalServer compositor;
    ASSERT_TRUE(compositor.listen(runtime.filePath("wayland-7")));

    const struct
    {
        const char* platform;
        const char* display;
        const char* wayland;
        const char* reason; // empty: a display can be had
    } cases[] = {
        {"offscreen", "", "", ""},
        {"xcb;offscreen", ":93", "", ""},
        {"wayland", "", "wayland-7", ""},
        {"", "", "wayland-7", ""},
        {"wayland", "", "wayland-8", "cannot connect to the Wayland display"},
        {"xcb", ":93", "wayland-7", "cannot connect to the X display :93"},
        {"xcb:dpi=96", "", "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"", "", "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " DISPLAY=" + c.display + " WAYLAND_DISPLAY=" + c.wayland);
        ScopedEnv platform("QT_QPA_PLATFORM", QString::fromLatin1(c.platform));
        ScopedEnv display("DISPLAY", QString::fromLatin1(c.display));
        ScopedEnv wayland("WAYLAND_DISPLAY", QString::fromLatin1(c.wayland));
        ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path());
        const QString why = displayUnavailable();
        if (*c.reason == '\0') {
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        } else {
            EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << why.toStdString();
        }
    }
}

} // namespace
} // namespace qv::test
