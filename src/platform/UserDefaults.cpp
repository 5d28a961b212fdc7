#include "platform/UserDefaults.h"

#include "foundation/SystemLog.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QFileInfo>

namespace qv {

namespace {

// Equal and of the same types all the way down (QVariant's own comparison
// takes 1 and true, or a UTC and a local time of one instant, as equal).
bool isSameValue(const QVariant& a, const QVariant& b)
{
    if (a.typeId() != b.typeId()) {
        return false;
    }
    switch (a.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        if (x.size() != y.size()) {
            return false;
        }
        for (auto i = x.constBegin(), j = y.constBegin(); i != x.constEnd(); ++i, ++j) {
            if (i.key() != j.key() || !isSameValue(i.value(), j.value())) {
                return false;
            }
        }
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size()) {
            return false;
        }
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!isSameValue(x.at(i), y.at(i))) {
                return false;
            }
        }
        return true;
    }
    case QMetaType::QDateTime:
        return a.toDateTime() == b.toDateTime() && a.toDateTime().timeSpec() == b.toDateTime().timeSpec();
    default:
        return a == b;
    }
}

} // namespace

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
    const auto value = ownfiles::readPropertyList(m_path);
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
    // The file already holds this very value: writing it again would only
    // cost time (the upcoming meetings come back unchanged each time the menu opens).
    const auto stored = m_values.constFind(key);
    if (m_fileIsCurrent && stored != m_values.constEnd() && isSameValue(*stored, value)) {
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
    QString error;
    m_fileIsCurrent = ownfiles::writePropertyList(m_path, m_values, plist::Format::Xml, &error);
    if (!m_fileIsCurrent) {
        systemLog(QStringLiteral("AGENT: user defaults: cannot write %1: %2").arg(m_path, error));
    }
}

} // namespace qv
