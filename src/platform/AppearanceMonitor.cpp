#include "platform/AppearanceMonitor.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace qv {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps its answer in one or two variants.
QVariant unwrap(QVariant value)
{
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>()
         && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

} // namespace

AppearanceMonitor::Mode AppearanceMonitor::modeFromSetting(const QString& value)
{
    const QString mode = value.trimmed().toLower();
    if (mode == QLatin1String("light")) {
        return Mode::Light;
    }
    if (mode == QLatin1String("dark")) {
        return Mode::Dark;
    }
    return Mode::Auto;
}

AppearanceMonitor::AppearanceMonitor(Mode mode, QObject* parent)
    : QObject(parent)
    , m_mode(mode)
{ }

void AppearanceMonitor::start()
{
    if (m_started || m_mode != Mode::Auto) {
        return;
    }
    m_started = true;
    if (qApp) {
        qApp->installEventFilter(this);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
    read << kAppearanceGroup << kColorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return;
        }
        setPortalColorScheme(reply.arguments().first());
    });
}

void AppearanceMonitor::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group != kAppearanceGroup || key != kColorSchemeKey) {
        return;
    }
    setPortalColorScheme(value.variant());
}

void AppearanceMonitor::setPortalColorScheme(const QVariant& value)
{
    const QVariant plain = unwrap(value);
    bool ok = false;
    const uint scheme = plain.toUInt(&ok);
    m_portalColorScheme = ok ? scheme : 0;
    Q_EMIT appearanceChanged();
}

bool AppearanceMonitor::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !m_portalColorScheme) {
        Q_EMIT appearanceChanged();
    }
    return QObject::eventFilter(watched, event);
}

bool AppearanceMonitor::paletteIsDark()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return false;
    }
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}

QString AppearanceMonitor::appearanceName() const
{
    bool dark = false;
    switch (m_mode) {
    case Mode::Light:
        dark = false;
        break;
    case Mode::Dark:
        dark = true;
        break;
    case Mode::Auto:
        dark = m_portalColorScheme ? isDarkColorScheme(*m_portalColorScheme) : paletteIsDark();
        break;
    }
    return QString::fromLatin1(dark ? kDarkAppearanceName : kLightAppearanceName);
}

} // namespace qv
