/*
 * Picks the control character that takes the place of NUL on the way through libplist, and swaps
 * the two. A Controls mask links the steps: it is gathered from a value to be written or from text
 * to be read, and standInFor takes a character whose bit is clear. The swap back is right only if
 * that character occurs nowhere else in the texts, so the mask has to be complete before the first
 * text is converted.
 */
#include "wire/PropertyListNul.h"

#include "wire/PropertyListLimits.h"

namespace qv::plist {
namespace {

void noteControls(QStringView text, Controls* used)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20) {
            *used |= 1u << c.unicode();
        }
    }
}

// The control characters in the texts and keys of a value.
void noteControls(const QVariant& value, int depth, Controls* used)
{
    if (depth > kMaxDepth) {
        return; // no property-list form anyway
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        noteControls(value.toString(), used);
        break;
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList()) {
            noteControls(item, depth + 1, used);
        }
        break;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Keys count as much as values, because they go through the same swap.
            noteControls(it.key(), used);
            noteControls(it.value(), depth + 1, used);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

char standInFor(Controls used)
{
    // Bit 0, the NUL itself, is not looked at. With bits 0 and 1 set the answer is 2; with bits 0
    // to 8 set it is 11, as 9 and 10 are tab and line feed.
    for (char c = 1; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r' && (used & (1u << c)) == 0) {
            return c;
        }
    }
    return 0;
}

Controls controlsIn(const QByteArray& text)
{
    Controls used = 0;
    for (const char c : text) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, pass
        // this test and shift by a negative amount.
        if (static_cast<unsigned char>(c) < 0x20) {
            used |= 1u << static_cast<unsigned char>(c);
        }
    }
    // And those written as character references ("&#1;", "&#x1F;"), which
    // the reader turns into the characters themselves.
    for (qsizetype at = text.indexOf("&#"); at >= 0; at = text.indexOf("&#", at + 2)) {
        qsizetype digits = at + 2;
        const bool hex = digits < text.size() && (text[digits] == 'x' || text[digits] == 'X');
        digits += hex ? 1 : 0;
        // At most 8 digits: the ';' is looked for no further, so that text
        // full of "&#" is read once, not once for each of them.
        qsizetype end = digits;
        while (end < text.size() && end - digits <= 8 && text[end] != ';') {
            ++end;
        }
        if (end >= text.size() || text[end] != ';') {
            continue;
        }
        bool ok = false;
        // toUInt fails on an empty or malformed number, as in "&#;", hence ok. "&#x1F;" gives 31
        // and sets the top bit of the mask.
        const uint code = text.mid(digits, end - digits).toUInt(&ok, hex ? 16 : 10);
        if (ok && code < 0x20) {
            used |= 1u << code;
        }
    }
    return used;
}

std::optional<char> standInToWrite(const QVariant& value)
{
    Controls used = 0;
    noteControls(value, 0, &used);
    // Without a NUL nothing needs replacing, so even a value that uses up every other control
    // character can be written.
    if ((used & 1u) == 0) {
        return char(0);
    }
    const char standIn = standInFor(used);
    return standIn != 0 ? std::optional<char>(standIn) : std::nullopt;
}

QString withNul(QString text, char standIn)
{
    if (standIn != 0) {
        text.replace(QChar(char16_t(standIn)), QChar(u'\0'));
    }
    return text;
}

std::optional<QByteArray> textForLibplist(const QString& text, char standIn)
{
    if (!text.contains(QChar(u'\0'))) {
        return text.toUtf8();
    }
    if (standIn == 0) {
        return std::nullopt;
    }
    QString replaced = text;
    return replaced.replace(QChar(u'\0'), QChar(char16_t(standIn))).toUtf8();
}

} // namespace qv::plist
