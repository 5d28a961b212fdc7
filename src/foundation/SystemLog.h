#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <initializer_list>

// The system log: one line per message on standard error, which journald keeps
// when the Agent runs under systemd. The message text stands unchanged at the
// end of the line; line breaks inside it are written as "\n" and "\r" (other
// line and paragraph separators, and NUL, as "\uXXXX") so that a message can
// never pose as a second line.
namespace qv {

void systemLog(const QString& message);

// Where lines go. The default writes to standard error; tests install their own
// sink to read what was logged. Safe to call from any thread.
using SystemLogSink = std::function<void(const QString& line)>;
void setSystemLogSink(SystemLogSink sink);
void resetSystemLogSink();

// The operation name that fills a message's "%s": "-[QAgent canTerminate]".
QString operationName(const char* className, const char* selector);

// A message of an operation: its first "%s" is the operation's name, the
// arguments fill the placeholders after it (TextFormat.h), so a later "%s"
// takes an argument like any other. "AGENT: %s %lu" of canTerminate with 2
// is "AGENT: -[QAgent canTerminate] 2".
QString operationText(const char* className, const char* selector, const QString& format,
    std::initializer_list<QVariant> arguments = {});

} // namespace qv
