#include "foundation/SystemLog.h"

#include "foundation/TextFormat.h"

#include <QCoreApplication>
#include <QDateTime>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace qv {
namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

SystemLogSink& currentSink()
{
    static SystemLogSink sink;
    return sink;
}

std::atomic<LogLevel>& currentLevel()
{
    static std::atomic<LogLevel> level {LogLevel::Debug};
    return level;
}

// Longer messages are cut: a value from outside (a file, a frame) may be
// megabytes long, and one log line must stay readable.
constexpr qsizetype kMaxMessageLength = 4096;

QString oneLine(const QString& whole)
{
    const QString message = whole.size() <= kMaxMessageLength
        ? whole
        : whole.left(kMaxMessageLength) + QStringLiteral("... (cut, %1 characters)").arg(whole.size());
    // Everything a terminal, journald or a log viewer may take for the end of
    // a line is written as an escape.
    QString text;
    text.reserve(message.size());
    for (const QChar c : message) {
        switch (c.unicode()) {
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\v':
        case '\f':
        case 0x0000:
        case 0x0085:
        case 0x2028:
        case 0x2029:
            text += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            break;
        default:
            text += c;
        }
    }
    return text;
}

} // namespace

void systemLog(const QString& message)
{
    systemLog(LogLevel::Info, message);
}

void systemLog(LogLevel level, const QString& message)
{
    if (level > currentLevel().load(std::memory_order_relaxed)) {
        return;
    }
    const QString text = oneLine(message);
    std::lock_guard lock(sinkMutex());
    if (currentSink()) {
        currentSink()(text);
        return;
    }
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8()
        + " quorvandel-agent[" + QByteArray::number(static_cast<qint64>(::getpid())) + "]: " + text.toUtf8()
        + "\n";
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void setSystemLogLevel(LogLevel level)
{
    currentLevel().store(level, std::memory_order_relaxed);
}

LogLevel systemLogLevel()
{
    return currentLevel().load(std::memory_order_relaxed);
}

std::optional<LogLevel> logLevelFromName(const QString& name)
{
    const QString text = name.trimmed().toLower();
    if (text == QLatin1String("error")) {
        return LogLevel::Error;
    }
    if (text == QLatin1String("warning")) {
        return LogLevel::Warning;
    }
    if (text == QLatin1String("info")) {
        return LogLevel::Info;
    }
    if (text == QLatin1String("debug")) {
        return LogLevel::Debug;
    }
    return std::nullopt;
}

void setSystemLogSink(SystemLogSink sink)
{
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

void resetSystemLogSink()
{
    setSystemLogSink({});
}

QString operationName(const char* className, const char* selector)
{
    return QStringLiteral("-[%1 %2]").arg(QLatin1String(className), QLatin1String(selector));
}

QString operationText(const char* className, const char* selector, const QString& format,
    std::initializer_list<QVariant> arguments)
{
    QString withOperation = format;
    const qsizetype at = withOperation.indexOf(QLatin1String("%s"));
    if (at >= 0) {
        // The name stands as text: a "%" in it is no directive.
        QString name = operationName(className, selector);
        name.replace(QLatin1Char('%'), QLatin1String("%%"));
        withOperation.replace(at, 2, name);
    }
    return formatText(withOperation, arguments);
}

} // namespace qv
