#include "wire/PropertyList.h"

#include "wire/PropertyListBinaryCheck.h"
#include "wire/PropertyListNodes.h"
#include "wire/PropertyListNul.h"
#include "wire/PropertyListXml.h"
#include "wire/PropertyListXmlCheck.h"

#include <QFile>

#include <cstdlib>
#include <limits>
#include <plist/plist.h>
#include <vector>

// Reading and writing either format: each is checked before libplist reads
// it, then converted to and from QVariant (PropertyListNodes.h).
namespace qv::plist {
namespace {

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
