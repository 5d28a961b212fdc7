#pragma once

#include "wire/PropertyListNul.h"

#include <QByteArray>

#include <vector>

namespace qv::plist {

// Walks a bplist00 object graph from its root without building it: every
// reference inside the input, no cycle, no nesting deeper than kMaxDepth, and
// the size of the expanded value within expandedSizeLimit()
// (PropertyListLimits.h). Each object is measured once and its size reused
// for each further reference. It notes where the texts are and the control
// characters they hold, for the stand-in of a NUL.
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

    explicit BinaryCheck(const QByteArray& bytes, Size size = Size::Bounded);

    bool run();

    // After run(): the texts the root reaches, and the control characters in them.
    const std::vector<Text>& texts() const { return m_texts; }
    Controls controls() const { return m_controls; }

    // Sets each unit `from` of the texts to `to` in bytes (the ones checked).
    void replaceInTexts(QByteArray* bytes, char from, char to) const;

private:
    enum State : unsigned char { Unvisited, Open, Done };

    // The steps of the walk, defined inline in the .cpp, so that the compiler
    // takes the small ones into their callers.
    inline bool readUInt(quint64 at, unsigned width, quint64* value) const;
    // The count of an object whose marker's low half is 0xF: an integer object follows.
    inline bool readCount(quint64 at, quint64* count, quint64* start) const;
    inline bool add(quint64* total, quint64 amount) const;
    // The cost of a data or text object's bytes, added to `own`.
    inline bool addBytesCost(quint64 at, unsigned type, quint64* own);
    // Visits the objects an array, set or dictionary refers to, adding their
    // cost to `own` and keeping the tallest one's height in `height`.
    inline bool visitChildren(quint64 at, unsigned type, int depth, quint64* own, int* height);
    inline bool visit(quint64 index, int depth, quint64* cost);
    inline void noteText(quint64 start, quint64 length, quint64 unit);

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

} // namespace qv::plist
