#pragma once

#include <QtGlobal>

#include <algorithm>

// The bounds on what a property list from outside may hold, shared by the
// checks of both formats and by the conversion of the values.
namespace qv::plist {

// Nesting deeper than this is refused rather than followed (a hostile file or
// frame could otherwise exhaust the stack).
constexpr int kMaxDepth = 256;

// Limits on what a property list from outside may expand to. libplist copies
// an object once for every reference to it, so a few hundred bytes of arrays
// that refer to one another can stand for billions of values. Input in
// either format is measured before libplist sees it.
constexpr quint64 kValueCost = 64; // one value, as held after parsing
constexpr quint64 kSizeFactor = 16; // expanded size per input byte
constexpr quint64 kMinSizeLimit = 256u * 1024u; // small inputs may expand this far
constexpr quint64 kMaxSizeLimit = 64u * 1024u * 1024u;

inline quint64 expandedSizeLimit(quint64 inputSize)
{
    const quint64 scaled = inputSize > kMaxSizeLimit / kSizeFactor ? kMaxSizeLimit : inputSize * kSizeFactor;
    return std::min(std::max(scaled, kMinSizeLimit), kMaxSizeLimit);
}

} // namespace qv::plist
