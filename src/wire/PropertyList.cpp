#include "wire/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QTimeZone>

#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>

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

std::optional<QVariant> toVariant(plist_t node, int depth)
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
        return QVariant(QString::fromUtf8(s ? s : ""));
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
        const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(static_cast<qsizetype>(n));
        for (uint32_t i = 0; i < n; ++i) {
            auto item = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return std::nullopt;
            }
            list.append(*item);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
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
            auto item = toVariant(value, depth + 1);
            const QString name = QString::fromUtf8(key ? key : "");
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
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return std::nullopt;
}

plist_t fromVariant(const QVariant& value, int depth)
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
        // libplist keeps texts as C strings: one with a NUL inside would be cut
        // short without notice, so it has no property-list form.
        const QString text = value.toString();
        return text.contains(QChar(0)) ? nullptr : plist_new_string(text.toUtf8().constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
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
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        const QVariantList list = value.toList();
        for (const QVariant& item : list) {
            plist_t child = fromVariant(item, depth + 1);
            if (!child) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, child);
        }
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            plist_t child = it.key().contains(QChar(0)) ? nullptr : fromVariant(it.value(), depth + 1);
            if (!child) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), child);
        }
        return dict;
    }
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

// libplist aborts the process (an assertion) when it hands out a dictionary
// key that holds a NUL character. Binary input comes from peers and files, so
// its text objects are checked first: a text with a NUL makes the whole input
// no property list. Objects that lie outside the input are left to libplist,
// which refuses them itself.
bool binaryTextsHoldNoNul(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const quint64 size = static_cast<quint64>(bytes.size());
    constexpr quint64 kTrailer = 32;
    if (size < 8 + kTrailer) {
        return true;
    }
    auto readUInt = [&](quint64 at, unsigned width, quint64* value) {
        if (width == 0 || width > 8 || at > size || size - at < width) {
            return false;
        }
        quint64 v = 0;
        for (unsigned i = 0; i < width; ++i) {
            v = (v << 8) | data[at + i];
        }
        *value = v;
        return true;
    };
    const quint64 trailer = size - kTrailer;
    const unsigned offsetSize = data[trailer + 6];
    quint64 objects = 0;
    quint64 tableAt = 0;
    if (!readUInt(trailer + 8, 8, &objects) || !readUInt(trailer + 24, 8, &tableAt) || offsetSize == 0
        || offsetSize > 8 || tableAt >= size || objects > (size - tableAt) / offsetSize) {
        return true;
    }
    for (quint64 i = 0; i < objects; ++i) {
        quint64 at = 0;
        if (!readUInt(tableAt + i * offsetSize, offsetSize, &at) || at >= size) {
            continue;
        }
        const unsigned marker = data[at];
        const unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) {
            continue; // not an ASCII or UTF-16 text
        }
        quint64 length = marker & 0xF;
        quint64 start = at + 1;
        if (length == 0xF) {
            // The length follows as an integer object: 0x1N, then 2^N bytes.
            if (start >= size || (data[start] >> 4) != 0x1 || (data[start] & 0xF) > 3
                || !readUInt(start + 1, 1u << (data[start] & 0xF), &length)) {
                continue;
            }
            start += 1 + (1u << (data[start] & 0xF));
        }
        const quint64 unit = type == 0x6 ? 2 : 1;
        if (start > size || length > (size - start) / unit) {
            continue;
        }
        for (quint64 k = 0; k < length; ++k) {
            const quint64 p = start + k * unit;
            if (data[p] == 0 && (unit == 1 || data[p + 1] == 0)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<QVariant> parse(const QByteArray& bytes)
{
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    const auto length = static_cast<uint32_t>(bytes.size());
    if (bytes.startsWith("bplist00")) {
        if (!binaryTextsHoldNoNul(bytes)) {
            return std::nullopt;
        }
        plist_from_bin(bytes.constData(), length, &root);
    } else if (looksLikeXml(bytes)) {
        plist_from_xml(bytes.constData(), length, &root);
    } else {
        return std::nullopt;
    }
    PlistPtr owner(root);
    return toVariant(root, 0);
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
    PlistPtr root(fromVariant(value, 0));
    if (!root) {
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::Xml) {
        plist_to_xml(root.get(), &out, &length);
    } else {
        plist_to_bin(root.get(), &out, &length);
    }
    if (!out) {
        return std::nullopt;
    }
    QByteArray bytes(out, static_cast<qsizetype>(length));
    std::free(out);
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

bool writeFileAtomically(const QString& path, const QVariant& value, Format format, QString* error)
{
    const auto bytes = serialize(value, format);
    if (!bytes) {
        if (error) {
            *error = QStringLiteral("the value has no property-list form");
        }
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() || !file.commit()) {
        if (error) {
            *error = file.errorString();
        }
        return false;
    }
    return true;
}

bool isPropertyListValue(const QVariant& value)
{
    PlistPtr root(fromVariant(value, 0));
    return root != nullptr;
}

} // namespace qv::plist
