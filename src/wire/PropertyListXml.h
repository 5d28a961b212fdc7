#pragma once

#include <QByteArray>

#include <plist/plist.h>
#include <unordered_map>
#include <vector>

// What the XML form adds to libplist's: dates keep their milliseconds, and
// texts keep characters XML cannot hold.
//
// libplist writes a date in whole seconds ("2026-12-19T01:02:03Z"); given
// the milliseconds, a date that has some is written with them as a decimal
// fraction ("2026-12-19T01:02:03.456Z", as ISO 8601 allows), and reading
// takes the fraction back, to the millisecond.
//
// XML 1.0 holds no C0 control character other than tab, line feed and
// carriage return, nor U+FFFE and U+FFFF, not even as a character
// reference. Each of them is written as a processing instruction in the
// text, `<?qv-char 1?>` for U+0001 (the code point in hexadecimal), which
// keeps the document well-formed; reading puts the character back.
namespace qv::plist::xml {

// Milliseconds of every date in the tree, in document order.
std::vector<int> dateMilliseconds(plist_t root);
// The milliseconds of each date node, given in document order; none unless
// the tree holds exactly as many dates as given.
using DateFractions = std::unordered_map<plist_t, int>;
DateFractions dateFractions(plist_t root, const std::vector<int>& milliseconds);

// libplist's XML text with the fractions of the dates (in document order)
// and with the characters XML cannot hold escaped. A NUL reaches libplist as
// a stand-in, a control character no text of the value holds (nulStandIn,
// none when 0): it is written as the escape of a NUL.
QByteArray finishWritten(const QByteArray& text, const std::vector<int>& milliseconds, char nulStandIn = 0);
// XML text with escaped characters put back, for libplist; the milliseconds
// of each date element, in document order, go to milliseconds.
QByteArray prepareRead(const QByteArray& text, std::vector<int>* milliseconds);

} // namespace qv::plist::xml
