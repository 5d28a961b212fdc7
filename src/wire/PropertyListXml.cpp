#include "wire/PropertyListXml.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qv::plist::xml {
namespace {

constexpr char kDateOpen[] = "<date>";
constexpr char kDateClose[] = "</date>";
constexpr char kCharOpen[] = "<?qv-char ";
constexpr char kCharClose[] = "?>";
// The most an element of a date may hold, its tags included.
constexpr qsizetype kLongestDate = 96;

template<typename Visit> void forEachDate(plist_t node, const Visit& visit)
{
    switch (plist_get_node_type(node)) {
    case PLIST_DATE:
        visit(node);
        break;
    case PLIST_ARRAY: {
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            forEachDate(plist_array_get_item(node, i), visit);
        }
        break;
    }
    case PLIST_DICT: {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            std::free(key);
            if (!value) {
                break;
            }
            forEachDate(value, visit);
        }
        std::free(it);
        break;
    }
    default:
        break;
    }
}

// The character a UTF-8 sequence at text[i] stands for when XML cannot hold
// it; its length in bytes, or 0 for any other.
int unwritableAt(const QByteArray& text, qsizetype i, uint32_t* codePoint)
{
    const auto byte = static_cast<unsigned char>(text.at(i));
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
        *codePoint = byte;
        return 1;
    }
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text.at(i + 1)) == 0xBF) {
        const auto last = static_cast<unsigned char>(text.at(i + 2));
        if (last == 0xBE || last == 0xBF) {
            *codePoint = 0xFFFE + (last - 0xBE);
            return 3;
        }
    }
    return 0;
}

// The milliseconds of a date's text "yyyy-MM-ddTHH:mm:ss.fffZ": its first
// three digits after the dot, 0 without one.
int fractionMilliseconds(QByteArrayView date)
{
    const qsizetype dot = date.indexOf('.');
    if (dot < 0) {
        return 0;
    }
    int ms = 0;
    int digits = 0;
    for (qsizetype d = dot + 1; d < date.size() && digits < 3; ++d, ++digits) {
        const char c = date.at(d);
        if (c < '0' || c > '9') {
            break;
        }
        ms = ms * 10 + (c - '0');
    }
    for (; digits < 3; ++digits) {
        ms *= 10;
    }
    return ms;
}

// The milliseconds of the date element `rest` begins with; 0 when it does not
// end nearby. Looked for nearby only: a date is short, and text from outside
// may hold any number of openings without their ends.
int dateElementMilliseconds(QByteArrayView rest)
{
    const qsizetype found = rest.first(std::min(kLongestDate, rest.size())).indexOf(kDateClose);
    if (found < 0) {
        return 0;
    }
    constexpr auto open = qsizetype(sizeof(kDateOpen) - 1);
    return fractionMilliseconds(rest.sliced(open, found - open));
}

// Puts back the character the instruction `rest` begins with stands for, when
// it is one XML cannot hold; the instruction's length, or 0 for none.
qsizetype readCharacter(QByteArrayView rest, QByteArray* out)
{
    constexpr auto from = qsizetype(sizeof(kCharOpen) - 1);
    const QByteArrayView tail = rest.sliced(from);
    const qsizetype found = tail.first(std::min<qsizetype>(8, tail.size())).indexOf(kCharClose);
    if (found <= 0 || found > 4) {
        return 0;
    }
    bool ok = false;
    const uint32_t codePoint = tail.first(found).toUInt(&ok, 16);
    if (!ok) {
        return 0;
    }
    const QByteArray character = QString(QChar(char16_t(codePoint))).toUtf8();
    uint32_t check = 0;
    if (unwritableAt(character, 0, &check) == 0 || check != codePoint) {
        return 0;
    }
    *out += character;
    return from + found + qsizetype(sizeof(kCharClose) - 1);
}

} // namespace

std::vector<int> dateMilliseconds(plist_t root)
{
    std::vector<int> milliseconds;
    if (root) {
        forEachDate(root, [&](plist_t date) {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(date, &sec, &usec);
            // A double underneath: 0.005 s may come back as 4999 microseconds.
            milliseconds.push_back(std::min(999, int((usec + 500) / 1000)));
        });
    }
    return milliseconds;
}

DateFractions dateFractions(plist_t root, const std::vector<int>& milliseconds)
{
    DateFractions fractions;
    if (!root || milliseconds.empty()) {
        return fractions;
    }
    std::vector<plist_t> dates;
    forEachDate(root, [&](plist_t date) { dates.push_back(date); });
    if (dates.size() != milliseconds.size()) {
        return fractions; // the text is not the one this tree was read from
    }
    for (size_t i = 0; i < dates.size(); ++i) {
        fractions.emplace(dates[i], milliseconds[i]);
    }
    return fractions;
}

QByteArray finishWritten(const QByteArray& text, const std::vector<int>& milliseconds, char nulStandIn)
{
    QByteArray out;
    out.reserve(text.size() + 8 * qsizetype(milliseconds.size()));
    size_t date = 0;
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) == '<' && QByteArrayView(text).sliced(i).startsWith(kDateClose)) {
            // "...:03Z" + "</date>": the fraction goes before the zone.
            const int ms = date < milliseconds.size() ? milliseconds[date] : 0;
            ++date;
            if (ms > 0 && out.endsWith('Z')) {
                out.chop(1);
                out += '.';
                out += QByteArray::number(ms).rightJustified(3, '0');
                out += 'Z';
            }
            out += kDateClose;
            i += qsizetype(sizeof(kDateClose) - 1);
            continue;
        }
        uint32_t codePoint = 0;
        if (const int length = unwritableAt(text, i, &codePoint)) {
            out += kCharOpen;
            out += QByteArray::number(
                nulStandIn != 0 && codePoint == uint32_t(nulStandIn) ? 0 : codePoint, 16);
            out += kCharClose;
            i += length;
            continue;
        }
        out += text.at(i);
        ++i;
    }
    return out;
}

QByteArray prepareRead(const QByteArray& text, std::vector<int>* milliseconds)
{
    milliseconds->clear();
    const QByteArrayView view(text);
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != '<') {
            const qsizetype next = text.indexOf('<', i);
            const qsizetype end = next < 0 ? text.size() : next;
            out += view.sliced(i, end - i);
            i = end;
            continue;
        }
        const QByteArrayView rest = view.sliced(i);
        if (rest.startsWith(kDateOpen)) {
            milliseconds->push_back(dateElementMilliseconds(rest));
        } else if (rest.startsWith(kCharOpen)) {
            if (const qsizetype length = readCharacter(rest, &out)) {
                i += length;
                continue;
            }
        }
        out += '<';
        ++i;
    }
    return out;
}

} // namespace qv::plist::xml
