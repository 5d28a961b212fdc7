#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// libplist keeps texts as C strings, which hold no NUL (a text would be cut
// short, a dictionary key with one aborts it). A NUL therefore passes libplist
// as a stand-in, a C0 control character that no text of the value holds (tab,
// line feed and carriage return aside, which XML keeps as they are), and is
// put back on the other side: in the values read, in the bytes written.
namespace qv::plist {

using Controls = quint32; // bit c: the control character c occurs

// The first control character but tab, line feed and carriage return that
// used lacks; 0 when it holds them all.
char standInFor(Controls used);

// The control characters (below 0x20) the text holds, raw or as character
// references, one bit each.
Controls controlsIn(const QByteArray& text);

// The stand-in a value is written with: 0 when it holds no NUL, none when
// every control character occurs in it.
std::optional<char> standInToWrite(const QVariant& value);

// A text read from libplist with its stand-in (none when 0) put back as NUL.
QString withNul(QString text, char standIn);

// A text as libplist is given it: a NUL as the stand-in; none when it holds
// one and there is no stand-in.
std::optional<QByteArray> textForLibplist(const QString& text, char standIn);

} // namespace qv::plist
