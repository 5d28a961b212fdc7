#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

// Whether the desktop shows the dark appearance, and when that changes.
//
// The setting appearance.mode: "light" and "dark" fix the answer; "auto" (the
// default, also for an unknown value) follows the freedesktop portal's
// org.freedesktop.appearance color-scheme (1, prefer dark, is the dark
// appearance; anything else is light) through its SettingChanged signal.
// Without a portal answer the application palette decides (a dark window
// colour is dark), followed through palette changes.
namespace qv {

class AppearanceMonitor : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Auto, Light, Dark };
    static Mode modeFromSetting(const QString& value);

    // The names appearanceName() answers; only the first is dark.
    static constexpr const char* kDarkAppearanceName = "dark";
    static constexpr const char* kLightAppearanceName = "light";

    explicit AppearanceMonitor(Mode mode, QObject* parent = nullptr);

    // Asks the portal for its current value and subscribes to its changes
    // (auto mode only). The answer arrives later; appearanceChanged() follows it.
    void start();

    Mode mode() const { return m_mode; }
    QString appearanceName() const;
    bool isDark() const { return appearanceName() == QLatin1String(kDarkAppearanceName); }
    // The portal's last color-scheme, if it answered.
    std::optional<uint> portalColorScheme() const { return m_portalColorScheme; }

    // The portal's rule: 1 (prefer dark) is dark, anything else light.
    static bool isDarkColorScheme(uint colorScheme) { return colorScheme == 1; }

Q_SIGNALS:
    void appearanceChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setPortalColorScheme(const QVariant& value);
    static bool paletteIsDark();

    Mode m_mode;
    bool m_started = false;
    std::optional<uint> m_portalColorScheme;
};

} // namespace qv
