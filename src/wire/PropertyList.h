#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// Property-list values are the type of every record the Agent receives, stores
// or sends. They are held as QVariant:
//
//   dictionary  QVariantMap (text keys)     array    QVariantList
//   text        QString                     boolean  bool
//   integer     qint64, or quint64 above the signed range
//   real        double                      date     QDateTime (UTC)
//   data        QByteArray
//
// Writing also takes the narrower Qt types (int, uint, float, QStringList);
// reading always gives the types above. A missing key reads as an invalid
// QVariant, which stands for "none".
namespace qv::plist {

// XmlWithMilliseconds: XML whose dates keep their milliseconds as a decimal
// fraction of the second ("2026-12-19T01:02:03.456Z"), for the Agent's own
// files: parse() reads them back, readers that take whole seconds only (such
// as Python's plistlib) may refuse them. Xml writes whole seconds, as other
// tools expect. In both XML forms, the characters XML 1.0 cannot hold are
// written so that parse() restores them (PropertyListXml.h).
enum class Format { Xml, XmlWithMilliseconds, Binary };

// Parses XML or binary (bplist00) bytes; none for anything that is no property list.
std::optional<QVariant> parse(const QByteArray& bytes);

// Like parse(), but only a dictionary at the root counts.
std::optional<QVariantMap> parseDictionary(const QByteArray& bytes);

// Serializes a value; none when the value (or anything inside it) has no
// property-list form, such as an invalid QVariant or a QObject pointer.
std::optional<QByteArray> serialize(const QVariant& value, Format format);

// Reads a file in either format; none when it is missing, unreadable or no
// property list. The Agent reads its own files through platform/OwnFiles.h.
std::optional<QVariant> readFile(const QString& path);

// True when a value is one of the property-list types above (recursively).
bool isPropertyListValue(const QVariant& value);

} // namespace qv::plist
