#pragma once

#include <QString>
#include <QVariant>

#include <initializer_list>

// Fills a format text with the conventions of the Agent's messages and
// localized formats: %@ (any value as text), %s (text), %d %i %ld %lld (signed),
// %u %lu %llu (unsigned), %f, %% and a zero-padded width ("%02ld").
// A missing argument is taken as none (0 for a number, "(null)" for %@ and %s);
// extra arguments are ignored; a bad directive is copied as it stands and
// takes no argument; a width is at most 999. No argument can change what the
// format does: this is not printf.
namespace qv {

QString formatText(const QString& format, std::initializer_list<QVariant> arguments);

// How %@ shows a value: none as "(null)", texts as they are, records in a
// short readable form.
QString describeValue(const QVariant& value);

} // namespace qv
