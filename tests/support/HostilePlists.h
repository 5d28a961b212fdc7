#pragma once

#include <QByteArray>

// Property lists made to cost their reader: built by hand, since no writer
// makes them.
namespace qv::test {

// A bplist00 file from its objects (each already encoded), with one-byte
// references and four-byte offsets; object 0 is the root.
inline QByteArray binaryPlist(const QList<QByteArray>& objects, int refSize = 1)
{
    QByteArray out("bplist00");
    QList<quint32> offsets;
    for (const QByteArray& object : objects) {
        offsets << static_cast<quint32>(out.size());
        out += object;
    }
    const auto tableAt = static_cast<quint64>(out.size());
    for (quint32 offset : offsets) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>((offset >> shift) & 0xFF);
        }
    }
    QByteArray trailer(32, '\0');
    trailer[6] = 4;
    trailer[7] = static_cast<char>(refSize);
    auto put = [&](int at, quint64 value) {
        for (int i = 7; i >= 0; --i, value >>= 8) {
            trailer[at + i] = static_cast<char>(value & 0xFF);
        }
    };
    put(8, static_cast<quint64>(objects.size()));
    put(16, 0);
    put(24, tableAt);
    return out + trailer;
}

// An array of references, each refSize bytes wide.
inline QByteArray arrayObject(const QList<quint32>& refs, int refSize = 1)
{
    QByteArray object;
    if (refs.size() < 15) {
        object += static_cast<char>(0xA0 | refs.size());
    } else {
        object += "\xAF\x12";
        for (int shift = 24; shift >= 0; shift -= 8) {
            object += static_cast<char>((refs.size() >> shift) & 0xFF);
        }
    }
    for (quint32 ref : refs) {
        for (int shift = (refSize - 1) * 8; shift >= 0; shift -= 8) {
            object += static_cast<char>((ref >> shift) & 0xFF);
        }
    }
    return object;
}

// 30 arrays, each holding the next one twice: 2^30 leaves in under 300 bytes.
inline QByteArray referenceBomb()
{
    QList<QByteArray> objects;
    for (quint32 i = 0; i < 30; ++i) {
        objects << arrayObject({i + 1, i + 1});
    }
    objects << QByteArray("\x10\x07", 2); // the integer 7
    return binaryPlist(objects);
}

// Arrays nested depth levels deep, each holding the next.
inline QByteArray deepBinaryList(quint32 depth)
{
    QList<QByteArray> objects;
    for (quint32 i = 0; i < depth; ++i) {
        objects << arrayObject({i + 1}, 4);
    }
    objects << QByteArray("\x10\x07", 2);
    return binaryPlist(objects, 4);
}

// Where XML text may hold closing tags that a reader skips.
enum class XmlHiding { Comment, Cdata, Instruction, Doctype };

// XML arrays nested depth levels deep and never closed, after as many closing
// tags hidden where libplist skips them: a reader that counts the tags alone
// sees no nesting at all. 4 MB at the default depth, inside the limit of a
// stored record.
inline QByteArray hiddenXmlNesting(XmlHiding hiding, int depth = 290000)
{
    const QByteArray closings = QByteArray("</dict>").repeated(depth);
    QByteArray xml;
    switch (hiding) {
    case XmlHiding::Comment:
        xml = "<!--" + closings + "-->";
        break;
    case XmlHiding::Cdata:
        xml = "<plist><array><string><![CDATA[" + closings + "]]></string>";
        break;
    case XmlHiding::Instruction:
        xml = "<?hidden " + closings + "?>";
        break;
    case XmlHiding::Doctype:
        xml = "<!DOCTYPE plist [" + closings + "]>";
        break;
    }
    return xml + QByteArray("<array>").repeated(depth);
}

} // namespace qv::test
