#pragma once

#include <QString>
#include <QVariant>

#include <initializer_list>

// Fills a format text with the conventions of the Agent's messages and
// localized formats: %@ (any value as text), %s (text), %d %i %ld %lld (signed),
// %u %lu %llu (unsigned), %f, %% and a zero-padded width ("%02ld").
// An argument that is missing fills in nothing; a bad directive is copied as
// it stands. No argument can change what the format does: this is not printf.
namespace qv {

QString formatText(const QString& format, std::initializer_list<QVariant> arguments);

// How %@ shows a value: none as "(null)", texts as they are, records in a
// short readable form.
QString describeValue(const QVariant& value);

} // namespace qv
