#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <vector>

namespace qv::plist {

// Reads an XML property list the way libplist's reader splits it, without
// building anything: the tags it acts on, the parts it skips (declarations
// and processing instructions, comments, a DOCTYPE, comments and CDATA inside
// a value) and the point where it stops (once the root value is whole). It
// keeps the value's nesting within kMaxDepth and its expanded size within
// expandedSizeLimit() (PropertyListLimits.h), which also bounds the count of
// values.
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
    explicit XmlCheck(const QByteArray& bytes);

    bool run();

private:
    enum class Open : unsigned char { Plist, Dict, Array };
    enum class Step { Next, Done, Refused };

    // The steps of the walk, defined inline in the .cpp, so that the compiler
    // takes the small ones into their callers.
    inline bool at(const char* word) const;
    inline void skipSpace();
    inline const char* find(const char* from, const char* word) const;
    static bool quotesPair(const char* from, const char* to) { return std::count(from, to, '"') % 2 == 0; }
    // Moves past the first `end` from here; with quotesPair, only if the
    // quotes before it pair up.
    inline bool skipPast(const char* end, bool pairedQuotes);
    inline bool skipDoctype();
    inline bool add(quint64 amount);
    // The text of a value up to its closing tag, with the comments and CDATA
    // sections inside it; adds the cost of its bytes.
    inline bool skipContent(QByteArrayView name);
    // One tag, its name just ahead.
    inline Step tag();
    inline Step openPlist(bool empty);
    // The opening tag of a value: a container, or a text up to its closing tag.
    inline Step value(QByteArrayView name, bool empty);
    inline Step push(Open open);
    inline Step pop(Open open);

    const char* m_p;
    const char* m_end;
    quint64 m_limit;
    quint64 m_cost = 0;
    std::vector<Open> m_open;
    int m_parentDepth = -1;
    bool m_rootSeen = false;
    bool m_hasContent = false;
};

} // namespace qv::plist
