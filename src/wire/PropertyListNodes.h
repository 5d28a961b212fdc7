#pragma once

#include "wire/PropertyListXml.h"

#include <QVariant>

#include <memory>
#include <optional>
#include <plist/plist.h>

// Conversion between libplist's nodes and the QVariant values of
// PropertyList.h, both ways, to the depth of kMaxDepth (PropertyListLimits.h).
// Texts and keys cross libplist with a NUL as its stand-in
// (PropertyListNul.h): standIn, none when 0.
namespace qv::plist {

struct PlistDeleter
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The value of a node at the given depth (0 for the root); its dates take
// their milliseconds from fractions where it has them. None for a node with
// no value or one deeper than kMaxDepth.
std::optional<QVariant> toVariant(plist_t node, int depth, const xml::DateFractions& fractions, char standIn);

// A new node for the value at the given depth (0 for the root), owned by the
// caller; nullptr when the value has no property-list form.
plist_t fromVariant(const QVariant& value, int depth, char standIn);

} // namespace qv::plist
