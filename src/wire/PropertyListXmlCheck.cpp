/*
 * Checks an XML property list in one forward pass without building it, following libplist in where
 * reading ends. run() moves the cursor m_p from tag to tag; tag() reads a name and passes it to
 * openPlist, value or pop, whose Step says to go on, stop with success or refuse. m_open holds the
 * tags still to be closed, m_parentDepth the nesting of values alone, and m_cost the expanded size
 * so far. Nothing is reset, so an object serves one run().
 */
#include "wire/PropertyListXmlCheck.h"

#include "wire/PropertyListLimits.h"

#include <cstring>

namespace qv::plist {

// m_p and m_end point into the caller's bytes, which must stay alive and unchanged until run()
// returns. An input of 1000 bytes scales to 16000 and is raised to the minimum limit of 262144;
// one of 100000 bytes gets 1600000.
XmlCheck::XmlCheck(const QByteArray& bytes)
    : m_p(bytes.constData())
    , m_end(bytes.constData() + bytes.size())
    , m_limit(expandedSizeLimit(static_cast<quint64>(bytes.size())))
{ }

bool XmlCheck::run()
{
    // Besides what libplist makes of a NUL, strchr in tag() would match it as the end of its own
    // character set and cut a name there.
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
            // The search starts behind the opening dashes, so that "<!-->" does not count as a
            // closed comment.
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
            // This has to come after the two longer matches: it refuses every other declaration.
            return false;
        } else {
            const Step step = tag();
            if (step != Step::Next) {
                return step == Step::Done;
            }
        }
    }
}

bool XmlCheck::at(const char* word) const
{
    const size_t n = std::strlen(word);
    return static_cast<size_t>(m_end - m_p) >= n && std::memcmp(m_p, word, n) == 0;
}

void XmlCheck::skipSpace()
{
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n')) {
        ++m_p;
    }
}

const char* XmlCheck::find(const char* from, const char* word) const
{
    const size_t n = std::strlen(word);
    for (const char* q = from; static_cast<size_t>(m_end - q) >= n; ++q) {
        q = static_cast<const char*>(std::memchr(q, word[0], static_cast<size_t>(m_end - q)));
        // The jump to the next first byte can leave fewer than n bytes, so the length is tested
        // again before memcmp. A mismatch advances by one byte only, which finds "-->" inside
        // "--->".
        if (!q || static_cast<size_t>(m_end - q) < n) {
            return nullptr;
        }
        if (std::memcmp(q, word, n) == 0) {
            return q;
        }
    }
    return nullptr;
}

bool XmlCheck::skipPast(const char* end, bool pairedQuotes)
{
    const char* found = find(m_p, end);
    if (!found || (pairedQuotes && !quotesPair(m_p, found))) {
        return false;
    }
    m_p = found + std::strlen(end);
    return true;
}

// An internal subset, where XML declares entities, stands in square brackets, so a '[' before the
// first '>' refuses the document.
bool XmlCheck::skipDoctype()
{
    const char* close = static_cast<const char*>(std::memchr(m_p, '>', static_cast<size_t>(m_end - m_p)));
    if (!close || std::find(m_p, close, '[') != close || std::find(m_p, close, '<') != close
        || !quotesPair(m_p, close)) {
        return false;
    }
    m_p = close + 1;
    return true;
}

bool XmlCheck::add(quint64 amount)
{
    // The first test keeps the subtraction from wrapping below zero, and the sum is never formed
    // before it is known to fit. With a limit of 262144 and a cost of 262100, 44 more is accepted
    // and 64 is refused, leaving m_cost as it was.
    if (amount > m_limit || m_cost > m_limit - amount) {
        return false;
    }
    m_cost += amount;
    return true;
}

// Runs from behind an opening tag to behind its closing tag. Comments and CDATA are stepped over
// whole, as a '<' inside them ends nothing; a child element is refused. The cost covers everything
// passed, markup too: for "abc</string>" m_p has also passed the '<', so 4 bytes cost 12.
bool XmlCheck::skipContent(QByteArrayView name)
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
    // The comparison matches a prefix only; the '>' demanded after it is what refuses "</strings>"
    // for "string".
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

XmlCheck::Step XmlCheck::tag()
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
    // In "<key/>" the name scan runs up to the '>' and takes the slash along, so it is cut off. In
    // "<key />" the scan stopped at the space and the name is whole already.
    const QByteArrayView name(m_p, close == nameEnd && empty ? nameEnd - 1 : nameEnd);
    m_p = close + 1;

    if (name == "plist") {
        return openPlist(empty);
    }
    if (name == "/plist") {
        // openPlist clears m_hasContent and any later tag but a plist one sets it, so a list
        // closed with nothing in it is refused.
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

XmlCheck::Step XmlCheck::openPlist(bool empty)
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

XmlCheck::Step XmlCheck::value(QByteArrayView name, bool empty)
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
        // A text as root is the complete value, so the input behind it is not looked at.
        return root ? Step::Done : Step::Next;
    }
    // An empty root container stays libplist's parent for what follows;
    // any other empty one is done with.
    if (root || !empty) {
        ++m_parentDepth;
    }
    return empty ? Step::Next : push(dict ? Open::Dict : Open::Array);
}

// Plist tags are stacked here but add nothing to m_parentDepth, so this bound, 257 open tags, is
// what stops endless nesting of them.
XmlCheck::Step XmlCheck::push(Open open)
{
    if (m_open.size() > static_cast<size_t>(kMaxDepth)) {
        return Step::Refused;
    }
    m_open.push_back(open);
    return Step::Next;
}

// A closing tag must match the innermost open one. For an array within a root array, the inner
// close brings m_parentDepth from 1 to 0 and the walk goes on; the outer one brings it to -1 and
// ends it. Closing a plist leaves the depth alone.
XmlCheck::Step XmlCheck::pop(Open open)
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

} // namespace qv::plist
