#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <initializer_list>
#include <optional>

// The system log: one line per message on standard error, which journald keeps
// when the Agent runs under systemd. The message text stands unchanged at the
// end of the line; line breaks inside it are written as "\n" and "\r" (other
// line and paragraph separators, and NUL, as "\uXXXX") so that a message can
// never pose as a second line. A message over 4096 characters is cut there
// and ends with its length.
namespace qv {

// How much the log says (the setting log.level). A message is written when
// its level is at or above the one set: Error < Warning < Info < Debug.
enum class LogLevel { Error, Warning, Info, Debug };

// An Info message.
void systemLog(const QString& message);
void systemLog(LogLevel level, const QString& message);

// The most detailed level written; Debug (everything) until set. The Agent
// sets it from log.level at start-up.
void setSystemLogLevel(LogLevel level);
LogLevel systemLogLevel();
// "error", "warning", "info", "debug" (any case); none for anything else.
std::optional<LogLevel> logLevelFromName(const QString& name);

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
