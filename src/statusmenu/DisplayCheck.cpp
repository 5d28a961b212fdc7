/*
 * Tests whether a display server answers by really connecting to it. displayUnavailable turns
 * QT_QPA_PLATFORM into a list of platforms and tries them in order; the first usable one ends the
 * search with an empty string. The two probes share that convention, an empty string for success
 * and a reason otherwise, and keep no connection open.
 */
#include "statusmenu/DisplayCheck.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace qv {

namespace {

// Why the X server named by DISPLAY cannot be reached, or empty.
QString xUnavailable()
{
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        return QStringLiteral("DISPLAY is not set");
    }
    // xcb_connect answers an object even on failure, so the error is asked of that object and it
    // has to be disconnected in both cases.
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0) {
        return QStringLiteral("cannot connect to the X display %1").arg(QString::fromLocal8Bit(display));
    }
    return {};
}

// Why no Wayland compositor takes a connection on its socket, or empty.
QString waylandUnavailable()
{
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (name.isEmpty()) {
        return QStringLiteral("WAYLAND_DISPLAY is not set");
    }
    const QString path
        = QDir::isAbsolutePath(name) ? name : QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(name);
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The name must leave room for the terminating zero, which the zeroed address supplies: where
    // sun_path has 108 bytes, as on Linux, 107 is the longest that fits.
    if (encoded.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return QStringLiteral("the Wayland socket path %1 is too long").arg(path);
    }
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return QStringLiteral("no socket for Wayland: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // close may change errno, so the reason connect gave is kept first.
    const int error = errno;
    ::close(fd);
    if (!connected) {
        return QStringLiteral("cannot connect to the Wayland display %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(error)));
    }
    return {};
}

} // namespace

QString displayUnavailable()
{
    QStringList platforms;
    for (const QString& entry : qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'))) {
        // "xcb:option=value" names the platform before its options.
        const QString platform = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (!platform.isEmpty()) {
            platforms << platform;
        }
    }
    if (platforms.isEmpty()) {
        platforms = {QStringLiteral("wayland"), QStringLiteral("xcb")};
    }
    QStringList reasons;
    for (const QString& platform : std::as_const(platforms)) {
        QString why;
        if (platform == QLatin1String("xcb")) {
            why = xUnavailable();
        } else if (platform.startsWith(QLatin1String("wayland"))) {
            why = waylandUnavailable();
        } else {
            // offscreen, minimal, vnc, eglfs...: Qt needs no display server for it.
            return {};
        }
        if (why.isEmpty()) {
            return {};
        }
        // Two entries can fail for one reason, as wayland and wayland-egl do; it is told once.
        if (!reasons.contains(why)) {
            reasons << why;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
    // With no platform named, WAYLAND_DISPLAY empty and no server at DISPLAY=:5, this gives
    // "WAYLAND_DISPLAY is not set; cannot connect to the X display :5".
    return reasons.join(QStringLiteral("; "));
}

} // namespace qv
