#pragma once

#include <QProcessEnvironment>

namespace qv {

// The environment for a program the Agent starts (dig, the main app): the
// Agent's own, without the variables that set a secret or name its file.
QProcessEnvironment childEnvironment(
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

} // namespace qv
