/*
 * Turns a libplist tree into QVariant values and back by recursion. toVariant and fromVariant
 * choose the case by type and hand containers to helpers, which call them again one level deeper.
 * A failure at any level, such as an unsupported type or too deep a nesting, travels up and fails
 * the whole conversion, so no partial value comes out. On the way back each level owns the
 * container it is filling and frees it when a child fails.
 */
#include "wire/PropertyListNodes.h"

#include "wire/PropertyListLimits.h"
#include "wire/PropertyListNul.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <limits>

namespace qv::plist {
namespace {

// Seconds between the Unix epoch and the property-list epoch, 2001-01-01 00:00:00 UTC.
constexpr qint64 kPlistEpochOffset = 978307200;

// One failed item discards the whole list, since a gap would shift the index of the items after
// it. The child nodes stay owned by the tree and are not freed here.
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

// libplist hands out the iterator and each key as allocations the caller must free, while the
// values remain part of the tree. Both ways out of the loop release the iterator.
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
        // A null value, not a null key, marks the end. free() accepts null, so the key needs no
        // test of its own.
        if (!value) {
            std::free(key);
            break;
        }
        auto item = toVariant(value, depth + 1, fractions, standIn);
        // The name is copied out of key before the free, and key is freed before item is tested,
        // so the failure path has just the iterator left to release.
        const QString name = withNul(QString::fromUtf8(key ? key : ""), standIn);
        std::free(key);
        if (!item) {
            std::free(it);
            return std::nullopt;
        }
        // Should a name occur twice, the later value replaces the earlier one.
        map.insert(name, *item);
    }
    std::free(it);
    return QVariant(map);
}

} // namespace

// The depth is tested before any child is touched, which bounds the recursion through
// arrayToVariant and dictToVariant: a node at depth 256 still converts, one at 257 does not.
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
        // The cast keeps all 64 bits: 2^64 - 1 reads as -1.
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
        // A null pointer gives empty bytes, whatever length came with it.
        return QVariant(QByteArray(p ? p : "", p ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // libplist holds a date as a double: 0.005 s may come back as 4999 microseconds.
        const auto fraction = fractions.find(node);
        // A fraction noted for this node wins over its own microseconds. Without one they are
        // rounded: 4999 gives (4999 + 500) / 1000 = 5. sec is widened first, because the
        // milliseconds do not fit 32 bits.
        const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000
            + (fraction != fractions.end() ? fraction->second : (usec + 500) / 1000);
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY:
        return arrayToVariant(node, depth, fractions, standIn);
    case PLIST_DICT:
        return dictToVariant(node, depth, fractions, standIn);
    // A key is read along with its dictionary and a UID has no QVariant form here, so either of
    // them as a value fails the conversion.
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return std::nullopt;
}

namespace {

// The reverse of the PLIST_DATE case: whole seconds from the property-list epoch, and the rest as
// microseconds.
plist_t dateFromVariant(const QDateTime& dt)
{
    if (!dt.isValid()) {
        return nullptr;
    }
    const qint64 ms = dt.toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
    qint64 sec = ms / 1000;
    qint64 rest = ms % 1000;
    // Division truncates toward zero, so a time before 2001 can leave a negative rest. One
    // millisecond before the epoch gives sec 0 and rest -1, which become sec -1 and rest 999: the
    // same instant, with a fraction that counts forward.
    if (rest < 0) {
        rest += 1000;
        sec -= 1;
    }
    // plist_new_date takes 32-bit seconds, about 68 years either side of 2001. A date beyond that
    // is refused, as the cast would turn it into a different one.
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) {
        return nullptr;
    }
    return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(rest * 1000));
}

// Appended children belong to the array, so freeing it on failure also releases those added
// before.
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

} // namespace

// The depth rule is the one toVariant applies, so a tree built here is never too deep for it to
// read.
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
        // A negative number passes as its 64-bit pattern: -1 goes in as 2^64 - 1, and the signed
        // cast in toVariant makes it -1 again.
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
    // An invalid QVariant or a type not listed is refused rather than written as some default.
    return nullptr;
}

} // namespace qv::plist
