#include "platform/UserDefaults.h"

#include "platform/Locations.h"
#include "platform/SystemLog.h"
#include "platform/plist/PropertyList.h"

#include <QDir>
#include <QFileInfo>

namespace qv {

UserDefaults::UserDefaults()
    : UserDefaults(locations::userDefaultsPath())
{ }

UserDefaults::UserDefaults(QString path)
    : m_path(std::move(path))
{
    reload();
}

void UserDefaults::reload()
{
    const auto value = plist::readFile(m_path);
    m_values = value && value->typeId() == QMetaType::QVariantMap ? value->toMap() : QVariantMap();
}

QVariant UserDefaults::object(const QString& key) const
{
    return m_values.value(key);
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const QVariant value = m_values.value(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    default:
        return false;
    }
}

void UserDefaults::setObject(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    if (!plist::isPropertyListValue(value)) {
        systemLog(QStringLiteral("AGENT: user defaults: value for %1 has no property-list form").arg(key));
        return;
    }
    m_values.insert(key, value);
    write();
}

void UserDefaults::setBool(const QString& key, bool value)
{
    setObject(key, value);
}

void UserDefaults::removeObject(const QString& key)
{
    if (m_values.remove(key) > 0) {
        write();
    }
}

void UserDefaults::write()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    if (!plist::writeFileAtomically(m_path, m_values, plist::Format::Xml, &error)) {
        systemLog(QStringLiteral("AGENT: user defaults: cannot write %1: %2").arg(m_path, error));
    }
}

} // namespace qv
