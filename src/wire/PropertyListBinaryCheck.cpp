#include "wire/PropertyListBinaryCheck.h"

#include "wire/PropertyListLimits.h"

#include <algorithm>
#include <limits>

namespace qv::plist {

BinaryCheck::BinaryCheck(const QByteArray& bytes, Size size)
    : m_data(reinterpret_cast<const unsigned char*>(bytes.constData()))
    , m_size(static_cast<quint64>(bytes.size()))
    , m_limit(size == Size::Bounded ? expandedSizeLimit(m_size) : std::numeric_limits<quint64>::max())
{ }

bool BinaryCheck::run()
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
        || !readUInt(trailer + 24, 8, &m_tableAt) || m_offsetSize == 0 || m_offsetSize > 8 || m_refSize == 0
        || m_refSize > 8 || m_tableAt < 8 || m_tableAt > trailer
        || m_objects > (trailer - m_tableAt) / m_offsetSize || top >= m_objects) {
        return false;
    }
    m_state.assign(static_cast<size_t>(m_objects), Unvisited);
    m_cost.assign(static_cast<size_t>(m_objects), 0);
    m_height.assign(static_cast<size_t>(m_objects), 0);
    quint64 cost = 0;
    return visit(top, 0, &cost);
}

void BinaryCheck::replaceInTexts(QByteArray* bytes, char from, char to) const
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

bool BinaryCheck::readUInt(quint64 at, unsigned width, quint64* value) const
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

bool BinaryCheck::readCount(quint64 at, quint64* count, quint64* start) const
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

bool BinaryCheck::add(quint64* total, quint64 amount) const
{
    if (amount > m_limit || *total > m_limit - amount) {
        return false;
    }
    *total += amount;
    return true;
}

bool BinaryCheck::addBytesCost(quint64 at, unsigned type, quint64* own)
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

bool BinaryCheck::visitChildren(quint64 at, unsigned type, int depth, quint64* own, int* height)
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

bool BinaryCheck::visit(quint64 index, int depth, quint64* cost)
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

void BinaryCheck::noteText(quint64 start, quint64 length, quint64 unit)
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

} // namespace qv::plist
