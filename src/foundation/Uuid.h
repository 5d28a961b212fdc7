#pragma once

#include <QString>

namespace qv {

// A new random UUID in the canonical text form: 36 characters, upper-case
// hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
QString newUuidString();

} // namespace qv
