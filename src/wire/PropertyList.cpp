#include "wire/PropertyList.h"

#include "wire/PropertyListXml.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <utility>
#include <vector>

namespace qv::plist {
namespace {

// Seconds between the Unix epoch and the property-list epoch, 2001-01-01 00:00:00 UTC.
constexpr qint64 kPlistEpochOffset = 978307200;
// Nesting deeper than this is refused rather than followed (a hostile file or
// frame could otherwise exhaust the stack).
constexpr int kMaxDepth = 256;

struct PlistDeleter
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist keeps texts as C strings, which hold no NUL (a text would be cut
// short, a dictionary key with one aborts it). A NUL therefore passes libplist
// as a stand-in, a C0 control character that no text of the value holds (tab,
// line feed and carriage return aside, which XML keeps as they are), and is
// put back on the other side: in the values read, in the bytes written.
using Controls = quint32; // bit c: the control character c occurs

char standInFor(Controls used)
{
    for (char c = 1; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r' && (used & (1u << c)) == 0) {
            return c;
        }
    }
    return 0;
}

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
            noteControls(it.key(), used);
            noteControls(it.value(), depth + 1, used);
        }
        break;
    }
    default:
        break;
    }
}

// The stand-in a value is written with: 0 when it holds no NUL, none when
// every control character occurs in it.
std::optional<char> standInToWrite(const QVariant& value)
{
    Controls used = 0;
    noteControls(value, 0, &used);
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

std::optional<QVariant> toVariant(plist_t node, int depth, const xml::DateFractions& fractions, char standIn);

std::optional<QVariant> arrayToVariant(
    plist_t node, int depth, const xml::DateFractions& fractions, char standIn)
{
    QVariantList list;
    const uint32_t n = plist_array_get_size(node);
    list.reserve(static_cast<qsizetype>(n));
    for (uint32_t i = 0; i < n; ++i) {
        auto item = toVariant(plist_array_get_item(node, i), depth + 1, fractions, standIn);
        if (!item) {
            return std::nullopt;
        }
        list.append(*item);
    }
    return QVariant(list);
}

std::optional<QVariant> dictToVariant(
    plist_t node, int depth, const xml::DateFractions& fractions, char standIn)
{
    QVariantMap map;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (!it) {
        return QVariant(map);
    }
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
            std::free(key);
            break;
        }
        auto item = toVariant(value, depth + 1, fractions, standIn);
        const QString name = withNul(QString::fromUtf8(key ? key : ""), standIn);
        std::free(key);
        if (!item) {
            std::free(it);
            return std::nullopt;
        }
        map.insert(name, *item);
    }
    std::free(it);
    return QVariant(map);
}

std::optional<QVariant> toVariant(plist_t node, int depth, const xml::DateFractions& fractions, char standIn)
{
    if (!node || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        // libplist keeps integers as 64 bits; a value written as a negative
        // integer comes back with its sign bit set. Only the XML text or the
        // binary width would tell a huge unsigned number apart, so values
        // above the signed range are read as signed, as other readers do.
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return QVariant(static_cast<qint64>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        const char* s = plist_get_string_ptr(node, nullptr);
        return QVariant(withNul(QString::fromUtf8(s ? s : ""), standIn));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(p ? p : "", p ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // libplist holds a date as a double: 0.005 s may come back as 4999 microseconds.
        const auto fraction = fractions.find(node);
        const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000
            + (fraction != fractions.end() ? fraction->second : (usec + 500) / 1000);
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY:
        return arrayToVariant(node, depth, fractions, standIn);
    case PLIST_DICT:
        return dictToVariant(node, depth, fractions, standIn);
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return std::nullopt;
}

plist_t fromVariant(const QVariant& value, int depth, char standIn);

plist_t dateFromVariant(const QDateTime& dt)
{
    if (!dt.isValid()) {
        return nullptr;
    }
    const qint64 ms = dt.toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
    qint64 sec = ms / 1000;
    qint64 rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        sec -= 1;
    }
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) {
        return nullptr;
    }
    return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(rest * 1000));
}

plist_t arrayFromVariant(const QVariantList& list, int depth, char standIn)
{
    plist_t array = plist_new_array();
    for (const QVariant& item : list) {
        plist_t child = fromVariant(item, depth + 1, standIn);
        if (!child) {
            plist_free(array);
            return nullptr;
        }
        plist_array_append_item(array, child);
    }
    return array;
}

// A text as libplist is given it: a NUL as the stand-in; none when it holds
// one and there is no stand-in.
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

plist_t dictFromVariant(const QVariantMap& map, int depth, char standIn)
{
    plist_t dict = plist_new_dict();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const std::optional<QByteArray> key = textForLibplist(it.key(), standIn);
        plist_t child = key ? fromVariant(it.value(), depth + 1, standIn) : nullptr;
        if (!child) {
            plist_free(dict);
            return nullptr;
        }
        plist_dict_set_item(dict, key->constData(), child);
    }
    return dict;
}

plist_t fromVariant(const QVariant& value, int depth, char standIn)
{
    if (depth > kMaxDepth) {
        return nullptr;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return plist_new_uint(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QString: {
        const std::optional<QByteArray> text = textForLibplist(value.toString(), standIn);
        return text ? plist_new_string(text->constData()) : nullptr;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime:
        return dateFromVariant(value.toDateTime());
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        return arrayFromVariant(value.toList(), depth, standIn);
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return dictFromVariant(value.toMap(), depth, standIn);
    default:
        break;
    }
    return nullptr;
}

bool looksLikeXml(const QByteArray& bytes)
{
    // Skip a byte-order mark and leading white space, then expect markup.
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (
        i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
        ++i;
    }
    return i < bytes.size() && bytes[i] == '<';
}

// Limits on what a property list from outside may expand to. libplist copies
// an object once for every reference to it, so a few hundred bytes of arrays
// that refer to one another can stand for billions of values. Input in
// either format is measured before libplist sees it.
constexpr quint64 kValueCost = 64; // one value, as held after parsing
constexpr quint64 kSizeFactor = 16; // expanded size per input byte
constexpr quint64 kMinSizeLimit = 256u * 1024u; // small inputs may expand this far
constexpr quint64 kMaxSizeLimit = 64u * 1024u * 1024u;

quint64 expandedSizeLimit(quint64 inputSize)
{
    const quint64 scaled = inputSize > kMaxSizeLimit / kSizeFactor ? kMaxSizeLimit : inputSize * kSizeFactor;
    return std::min(std::max(scaled, kMinSizeLimit), kMaxSizeLimit);
}

// Walks a bplist00 object graph from its root without building it: every
// reference inside the input, no cycle, no nesting deeper than kMaxDepth, and
// the size of the expanded value within expandedSizeLimit(). Each object is
// measured once and its size reused for each further reference. It notes
// where the texts are and the control characters they hold, for the stand-in
// of a NUL.
class BinaryCheck
{
public:
    struct Text
    {
        quint64 start;
        quint64 length; // in units
        quint64 unit; // bytes per unit: 1, or 2 for UTF-16
    };

    // Unbounded: for what libplist wrote here, whose size is that of a value
    // the Agent holds already.
    enum class Size { Bounded, Unbounded };

    explicit BinaryCheck(const QByteArray& bytes, Size size = Size::Bounded)
        : m_data(reinterpret_cast<const unsigned char*>(bytes.constData()))
        , m_size(static_cast<quint64>(bytes.size()))
        , m_limit(size == Size::Bounded ? expandedSizeLimit(m_size) : std::numeric_limits<quint64>::max())
    { }

    bool run()
    {
        constexpr quint64 kTrailer = 32;
        if (m_size < 8 + kTrailer) {
            return false;
        }
        const quint64 trailer = m_size - kTrailer;
        m_offsetSize = m_data[trailer + 6];
        m_refSize = m_data[trailer + 7];
        quint64 top = 0;
        if (!readUInt(trailer + 8, 8, &m_objects) || !readUInt(trailer + 16, 8, &top)
            || !readUInt(trailer + 24, 8, &m_tableAt) || m_offsetSize == 0 || m_offsetSize > 8
            || m_refSize == 0 || m_refSize > 8 || m_tableAt < 8 || m_tableAt > trailer
            || m_objects > (trailer - m_tableAt) / m_offsetSize || top >= m_objects) {
            return false;
        }
        m_state.assign(static_cast<size_t>(m_objects), Unvisited);
        m_cost.assign(static_cast<size_t>(m_objects), 0);
        m_height.assign(static_cast<size_t>(m_objects), 0);
        quint64 cost = 0;
        return visit(top, 0, &cost);
    }

    // After run(): the texts the root reaches, and the control characters in them.
    const std::vector<Text>& texts() const { return m_texts; }
    Controls controls() const { return m_controls; }

    // Sets each unit `from` of the texts to `to` in bytes (the ones checked).
    void replaceInTexts(QByteArray* bytes, char from, char to) const
    {
        char* data = bytes->data();
        for (const Text& text : m_texts) {
            for (quint64 k = 0; k < text.length; ++k) {
                const quint64 p = text.start + k * text.unit;
                const quint64 low = p + text.unit - 1;
                if (data[low] == from && (text.unit == 1 || data[p] == 0)) {
                    data[low] = to;
                }
            }
        }
    }

private:
    enum State : unsigned char { Unvisited, Open, Done };

    bool readUInt(quint64 at, unsigned width, quint64* value) const
    {
        if (width == 0 || width > 8 || at > m_size || m_size - at < width) {
            return false;
        }
        quint64 v = 0;
        for (unsigned i = 0; i < width; ++i) {
            v = (v << 8) | m_data[at + i];
        }
        *value = v;
        return true;
    }

    // The count of an object whose marker's low half is 0xF: an integer object follows.
    bool readCount(quint64 at, quint64* count, quint64* start) const
    {
        const unsigned low = m_data[at] & 0xF;
        *start = at + 1;
        if (low != 0xF) {
            *count = low;
            return true;
        }
        if (*start >= m_size || (m_data[*start] >> 4) != 0x1 || (m_data[*start] & 0xF) > 3) {
            return false;
        }
        const unsigned width = 1u << (m_data[*start] & 0xF);
        if (!readUInt(*start + 1, width, count)) {
            return false;
        }
        *start += 1 + width;
        return true;
    }

    bool add(quint64* total, quint64 amount) const
    {
        if (amount > m_limit || *total > m_limit - amount) {
            return false;
        }
        *total += amount;
        return true;
    }

    // The cost of a data or text object's bytes, added to `own`.
    bool addBytesCost(quint64 at, unsigned type, quint64* own)
    {
        quint64 length = 0;
        quint64 start = 0;
        if (!readCount(at, &length, &start)) {
            return false;
        }
        const quint64 unit = type == 0x6 ? 2 : 1;
        if (start > m_tableAt || length > (m_tableAt - start) / unit) {
            return false;
        }
        if (type != 0x4) {
            noteText(start, length, unit);
        }
        // A text is held twice on the way (UTF-8 in libplist, UTF-16 in Qt).
        return add(own, length * unit * (type == 0x4 ? 1 : 3));
    }

    // Visits the objects an array, set or dictionary refers to, adding their
    // cost to `own` and keeping the tallest one's height in `height`.
    bool visitChildren(quint64 at, unsigned type, int depth, quint64* own, int* height)
    {
        quint64 count = 0;
        quint64 start = 0;
        if (!readCount(at, &count, &start)) {
            return false;
        }
        const quint64 refs = type == 0xD ? 2 : 1;
        if (start > m_tableAt || count > (m_tableAt - start) / m_refSize / refs) {
            return false;
        }
        for (quint64 k = 0; k < count * refs; ++k) {
            quint64 child = 0;
            if (!readUInt(start + k * m_refSize, m_refSize, &child) || child >= m_objects
                || !visit(child, depth + 1, own)) {
                return false;
            }
            *height = std::max(*height, m_height[static_cast<size_t>(child)] + 1);
        }
        return true;
    }

    bool visit(quint64 index, int depth, quint64* cost)
    {
        if (depth > kMaxDepth) {
            return false;
        }
        const auto i = static_cast<size_t>(index);
        if (m_state[i] == Open) {
            return false; // a cycle
        }
        if (m_state[i] == Done) {
            return depth + m_height[i] <= kMaxDepth && add(cost, m_cost[i]);
        }
        m_state[i] = Open;
        quint64 at = 0;
        if (!readUInt(m_tableAt + index * m_offsetSize, m_offsetSize, &at) || at < 8 || at >= m_tableAt) {
            return false;
        }
        quint64 own = kValueCost;
        int height = 0;
        const unsigned type = m_data[at] >> 4;
        switch (type) {
        case 0x0: // null, booleans, fill
        case 0x1: // integer
        case 0x2: // real
        case 0x3: // date
            break;
        case 0x4: // data
        case 0x5: // ASCII text
        case 0x6: // UTF-16 text
        case 0x7: // UTF-8 text
            if (!addBytesCost(at, type, &own)) {
                return false;
            }
            break;
        case 0x8: // UID
            break;
        case 0xA: // array
        case 0xC: // set
        case 0xD: // dictionary
            if (!visitChildren(at, type, depth, &own, &height)) {
                return false;
            }
            break;
        default:
            return false;
        }
        m_state[i] = Done;
        m_cost[i] = own;
        m_height[i] = height;
        return add(cost, own);
    }

    void noteText(quint64 start, quint64 length, quint64 unit)
    {
        m_texts.push_back({start, length, unit});
        for (quint64 k = 0; k < length; ++k) {
            const quint64 p = start + k * unit;
            const unsigned char low = m_data[p + unit - 1];
            if (low < 0x20 && (unit == 1 || m_data[p] == 0)) {
                m_controls |= 1u << low;
            }
        }
    }

    const unsigned char* m_data;
    quint64 m_size;
    quint64 m_limit;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    quint64 m_objects = 0;
    quint64 m_tableAt = 0;
    std::vector<State> m_state;
    std::vector<quint64> m_cost;
    std::vector<int> m_height;
    std::vector<Text> m_texts;
    Controls m_controls = 0;
};

// Reads an XML property list the way libplist's reader splits it, without
// building anything: the tags it acts on, the parts it skips (declarations
// and processing instructions, comments, a DOCTYPE, comments and CDATA inside
// a value) and the point where it stops (once the root value is whole). It
// keeps the value's nesting within kMaxDepth and its expanded size within
// expandedSizeLimit(), which also bounds the count of values.
//
// Wherever libplist could read the bytes otherwise, they are refused: a
// skipped part ends at the first place it can end (libplist's own end is
// never earlier), quotes inside a tag, an instruction or a DOCTYPE must pair
// up before its end (libplist skips quoted text, and paired quotes leave the
// same end), a DOCTYPE carries no internal subset, no byte is NUL (libplist
// would cut a tag's name there) and anything libplist would fail on is
// refused here too. libplist builds XML to any depth and frees what it built
// by recursion, so nesting this check missed could overflow the stack.
class XmlCheck
{
public:
    explicit XmlCheck(const QByteArray& bytes)
        : m_p(bytes.constData())
        , m_end(bytes.constData() + bytes.size())
        , m_limit(expandedSizeLimit(static_cast<quint64>(bytes.size())))
    { }

    bool run()
    {
        if (std::memchr(m_p, 0, static_cast<size_t>(m_end - m_p))) {
            return false;
        }
        for (;;) {
            skipSpace();
            if (m_p == m_end) {
                // Only an empty root container leaves libplist reading to the end.
                return m_rootSeen && m_open.empty();
            }
            if (*m_p != '<') {
                return false; // text between tags
            }
            ++m_p;
            if (at("?")) {
                if (!skipPast("?>", true)) {
                    return false;
                }
            } else if (at("!--")) {
                m_p += 3;
                if (!skipPast("-->", false)) {
                    return false;
                }
            } else if (at("!DOCTYPE")) {
                m_p += 8;
                if (!skipDoctype()) {
                    return false;
                }
            } else if (at("!")) {
                return false;
            } else {
                const Step step = tag();
                if (step != Step::Next) {
                    return step == Step::Done;
                }
            }
        }
    }

private:
    enum class Open : unsigned char { Plist, Dict, Array };
    enum class Step { Next, Done, Refused };

    bool at(const char* word) const
    {
        const size_t n = std::strlen(word);
        return static_cast<size_t>(m_end - m_p) >= n && std::memcmp(m_p, word, n) == 0;
    }

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n')) {
            ++m_p;
        }
    }

    const char* find(const char* from, const char* word) const
    {
        const size_t n = std::strlen(word);
        for (const char* q = from; static_cast<size_t>(m_end - q) >= n; ++q) {
            q = static_cast<const char*>(std::memchr(q, word[0], static_cast<size_t>(m_end - q)));
            if (!q || static_cast<size_t>(m_end - q) < n) {
                return nullptr;
            }
            if (std::memcmp(q, word, n) == 0) {
                return q;
            }
        }
        return nullptr;
    }

    static bool quotesPair(const char* from, const char* to) { return std::count(from, to, '"') % 2 == 0; }

    // Moves past the first `end` from here; with quotesPair, only if the
    // quotes before it pair up.
    bool skipPast(const char* end, bool pairedQuotes)
    {
        const char* found = find(m_p, end);
        if (!found || (pairedQuotes && !quotesPair(m_p, found))) {
            return false;
        }
        m_p = found + std::strlen(end);
        return true;
    }

    bool skipDoctype()
    {
        const char* close = static_cast<const char*>(std::memchr(m_p, '>', static_cast<size_t>(m_end - m_p)));
        if (!close || std::find(m_p, close, '[') != close || std::find(m_p, close, '<') != close
            || !quotesPair(m_p, close)) {
            return false;
        }
        m_p = close + 1;
        return true;
    }

    bool add(quint64 amount)
    {
        if (amount > m_limit || m_cost > m_limit - amount) {
            return false;
        }
        m_cost += amount;
        return true;
    }

    // The text of a value up to its closing tag, with the comments and CDATA
    // sections inside it; adds the cost of its bytes.
    bool skipContent(QByteArrayView name)
    {
        const char* start = m_p;
        for (;;) {
            m_p = static_cast<const char*>(std::memchr(m_p, '<', static_cast<size_t>(m_end - m_p)));
            if (!m_p) {
                return false;
            }
            ++m_p;
            if (at("!--")) {
                m_p += 3;
                if (!skipPast("-->", false)) {
                    return false;
                }
            } else if (at("![CDATA[")) {
                m_p += 8;
                if (!skipPast("]]>", false)) {
                    return false;
                }
            } else if (at("/")) {
                break;
            } else {
                return false;
            }
        }
        // A text is held twice on the way (UTF-8 in libplist, UTF-16 in Qt).
        if (!add(static_cast<quint64>(m_p - start) * 3)) {
            return false;
        }
        ++m_p;
        if (static_cast<size_t>(m_end - m_p) < static_cast<size_t>(name.size())
            || std::memcmp(m_p, name.data(), static_cast<size_t>(name.size())) != 0) {
            return false;
        }
        m_p += name.size();
        skipSpace();
        if (m_p == m_end || *m_p != '>') {
            return false;
        }
        ++m_p;
        return true;
    }

    // One tag, its name just ahead.
    Step tag()
    {
        const char* nameEnd = m_p;
        while (nameEnd < m_end && !std::strchr(" \r\n\t<>", *nameEnd)) {
            ++nameEnd;
        }
        const char* close
            = static_cast<const char*>(std::memchr(nameEnd, '>', static_cast<size_t>(m_end - nameEnd)));
        if (!close || std::find(nameEnd, close, '<') != close || !quotesPair(nameEnd, close)) {
            return Step::Refused;
        }
        const bool empty = close[-1] == '/';
        const QByteArrayView name(m_p, close == nameEnd && empty ? nameEnd - 1 : nameEnd);
        m_p = close + 1;

        if (name == "plist") {
            return openPlist(empty);
        }
        if (name == "/plist") {
            return m_hasContent ? pop(Open::Plist) : Step::Refused;
        }
        m_hasContent = true;
        if (name == "/dict") {
            return pop(Open::Dict);
        }
        if (name == "/array") {
            return pop(Open::Array);
        }
        return value(name, empty);
    }

    Step openPlist(bool empty)
    {
        if (m_rootSeen && m_open.empty()) {
            return Step::Done; // libplist reads no second list
        }
        if (empty) {
            return Step::Refused;
        }
        m_hasContent = false;
        return push(Open::Plist);
    }

    // The opening tag of a value: a container, or a text up to its closing tag.
    Step value(QByteArrayView name, bool empty)
    {
        const bool dict = name == "dict";
        const bool array = name == "array";
        const bool text = name == "string" || name == "key" || name == "integer" || name == "real"
            || name == "true" || name == "false" || name == "data" || name == "date";
        if (!dict && !array && !text) {
            return Step::Refused;
        }
        // The value's depth: its parent's and one, or 0 for the root.
        if (m_parentDepth + 1 > kMaxDepth || !add(kValueCost)) {
            return Step::Refused;
        }
        const bool root = !m_rootSeen;
        m_rootSeen = true;
        if (text) {
            if (!empty && !skipContent(name)) {
                return Step::Refused;
            }
            return root ? Step::Done : Step::Next;
        }
        // An empty root container stays libplist's parent for what follows;
        // any other empty one is done with.
        if (root || !empty) {
            ++m_parentDepth;
        }
        return empty ? Step::Next : push(dict ? Open::Dict : Open::Array);
    }

    Step push(Open open)
    {
        if (m_open.size() > static_cast<size_t>(kMaxDepth)) {
            return Step::Refused;
        }
        m_open.push_back(open);
        return Step::Next;
    }

    Step pop(Open open)
    {
        if (m_open.empty() || m_open.back() != open) {
            return Step::Refused;
        }
        m_open.pop_back();
        if (open == Open::Plist) {
            return Step::Next;
        }
        // libplist stops once the root container closes.
        return --m_parentDepth < 0 ? Step::Done : Step::Next;
    }

    const char* m_p;
    const char* m_end;
    quint64 m_limit;
    quint64 m_cost = 0;
    std::vector<Open> m_open;
    int m_parentDepth = -1;
    bool m_rootSeen = false;
    bool m_hasContent = false;
};

// Reads a binary list into *root; false when the check refuses it. A list
// whose texts hold NUL is read with *standIn, a control character no text
// holds, in its place.
bool readBinary(const QByteArray& bytes, plist_t* root, char* standIn)
{
    BinaryCheck check(bytes);
    if (!check.run()) {
        return false;
    }
    const auto length = static_cast<uint32_t>(bytes.size());
    if ((check.controls() & 1u) == 0) {
        plist_from_bin(bytes.constData(), length, root);
        return true;
    }
    *standIn = standInFor(check.controls());
    if (*standIn == 0) {
        return false;
    }
    QByteArray withStandIn = bytes;
    check.replaceInTexts(&withStandIn, 0, *standIn);
    plist_from_bin(withStandIn.constData(), length, root);
    return true;
}

// The control characters (below 0x20) the text holds, one bit each.
Controls controlsIn(const QByteArray& text)
{
    Controls used = 0;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            used |= 1u << static_cast<unsigned char>(c);
        }
    }
    return used;
}

// Reads an XML list into *root and the fractions of its dates; false when the
// check refuses it. An escaped NUL is read as *standIn.
bool readXml(const QByteArray& bytes, plist_t* root, xml::DateFractions* fractions, char* standIn)
{
    // The check measures what libplist is given: the text with the
    // escaped characters put back, an escaped NUL as the stand-in. A raw
    // NUL in the text is refused by the check.
    std::vector<int> milliseconds;
    QByteArray text = xml::prepareRead(bytes, &milliseconds);
    if (!bytes.contains('\0') && text.contains('\0')) {
        *standIn = standInFor(controlsIn(text));
        if (*standIn != 0) {
            text.replace('\0', *standIn);
        }
    }
    if (!XmlCheck(text).run()) {
        return false;
    }
    plist_from_xml(text.constData(), static_cast<uint32_t>(text.size()), root);
    *fractions = xml::dateFractions(*root, milliseconds);
    return true;
}

} // namespace

std::optional<QVariant> parse(const QByteArray& bytes)
{
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    xml::DateFractions fractions;
    char standIn = 0;
    const bool read = bytes.startsWith("bplist00") ? readBinary(bytes, &root, &standIn)
        : looksLikeXml(bytes)                      ? readXml(bytes, &root, &fractions, &standIn)
                                                   : false;
    if (!read) {
        return std::nullopt;
    }
    PlistPtr owner(root);
    return toVariant(root, 0, fractions, standIn);
}

std::optional<QVariantMap> parseDictionary(const QByteArray& bytes)
{
    auto value = parse(bytes);
    if (!value || value->typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return value->toMap();
}

std::optional<QByteArray> serialize(const QVariant& value, Format format)
{
    const std::optional<char> standIn = standInToWrite(value);
    if (!standIn) {
        return std::nullopt;
    }
    PlistPtr root(fromVariant(value, 0, *standIn));
    if (!root) {
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format != Format::Binary) {
        plist_to_xml(root.get(), &out, &length);
    } else {
        plist_to_bin(root.get(), &out, &length);
    }
    if (!out) {
        return std::nullopt;
    }
    QByteArray bytes(out, static_cast<qsizetype>(length));
    std::free(out);
    if (format != Format::Binary) {
        bytes = xml::finishWritten(bytes,
            format == Format::XmlWithMilliseconds ? xml::dateMilliseconds(root.get()) : std::vector<int>(),
            *standIn);
    } else if (*standIn != 0) {
        BinaryCheck written(bytes, BinaryCheck::Size::Unbounded);
        if (!written.run()) {
            return std::nullopt;
        }
        written.replaceInTexts(&bytes, *standIn, 0);
    }
    return bytes;
}

std::optional<QVariant> readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return parse(file.readAll());
}

bool isPropertyListValue(const QVariant& value)
{
    const std::optional<char> standIn = standInToWrite(value);
    PlistPtr root(standIn ? fromVariant(value, 0, *standIn) : nullptr);
    return root != nullptr;
}

} // namespace qv::plist
