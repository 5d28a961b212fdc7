/*
 * Finds out whether a tray host can show the icon, and tells the user when none can.
 * trayUnavailable asks the session bus first and the X server second, and answers the reason as
 * text, which fits the log line of tellNoTrayAvailable. That function logs, then sends a desktop
 * notification without waiting, so a failure to show it is known only later, when the event loop
 * delivers the reply.
 */
#include "statusmenu/TrayAvailability.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "statusmenu/TrayHostColours.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>

namespace qv {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// How long the notification stays, in milliseconds.
constexpr int kNoticeTimeoutMs = 20000;

// What the notice says, and how to get a tray.
QString noTrayBody()
{
    // clang-format off
    return localized("Quorvandel is running, but this desktop shows no tray icons. On GNOME, install and enable the AppIndicator extension (gnome-shell-extension-appindicator), then log in again.");
    // clang-format on
}

} // namespace

QString trayUnavailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A failed query counts as no watcher, because value() of an invalid reply is false; the
    // XEmbed check below then decides.
    if (bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(QLatin1String(kWatcherService)).value()) {
        return {};
    }
    if (hasXEmbedTray()) {
        return {};
    }
    // The XEmbed tray is named in the reason only on X11, since off X11 there was none to look
    // for.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    return x11 ? QStringLiteral("no StatusNotifierWatcher on the session bus and no XEmbed tray "
                                "(_NET_SYSTEM_TRAY_S0)")
               : QStringLiteral("no StatusNotifierWatcher on the session bus");
}

void tellNoTrayAvailable(const QString& why)
{
    // Logged before the bus is tried, so that the reason is on record even when no notification
    // can be sent.
    systemLog(QStringLiteral("AGENT: no tray is available: %1; the Agent runs on for the main app "
                             "(on GNOME, enable the AppIndicator extension)")
                  .arg(why));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        systemLog(QStringLiteral("AGENT: no session bus: the notice that no tray is available is not shown"));
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(QLatin1String(kNotificationsService),
        QLatin1String(kNotificationsPath), QLatin1String(kNotificationsService), QStringLiteral("Notify"));
    // The types must match Notify's signature, hence 0U: the id of a notification to replace is
    // unsigned, and 0 asks for a new one.
    notify.setArguments({QStringLiteral("Quorvandel"), 0U, QString(), localized("No tray for Quorvandel"),
        noTrayBody(), QStringList(), QVariantMap(), kNoticeTimeoutMs});
    // The watcher has to outlive this function to get the reply; qApp owns it until the handler
    // deletes it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* call) {
        if (call->isError()) {
            systemLog(QStringLiteral("AGENT: the notice that no tray is available was not shown: %1")
                          .arg(call->error().message()));
        }
        call->deleteLater();
    });
}

} // namespace qv
