#include "platform/MainAppLauncher.h"

#include <QProcess>

namespace qv {

namespace {

// Splits a command line into words as a POSIX shell does for quotes and
// backslashes (no expansions), one character at a time.
class CommandSplitter
{
public:
    explicit CommandSplitter(const QString& command)
        : m_command(command)
    { }

    std::optional<QStringList> split()
    {
        for (m_at = 0; m_at < m_command.size(); ++m_at) {
            if (!take(m_command.at(m_at))) {
                return std::nullopt;
            }
        }
        if (m_quote != Quote::None) {
            return std::nullopt;
        }
        endWord();
        return m_words;
    }

private:
    enum class Quote { None, Single, Double };

    bool take(QChar c)
    {
        switch (m_quote) {
        case Quote::Single:
            takeSingleQuoted(c);
            return true;
        case Quote::Double:
            takeDoubleQuoted(c);
            return true;
        case Quote::None:
            break;
        }
        return takeUnquoted(c);
    }

    void takeSingleQuoted(QChar c)
    {
        if (c == QLatin1Char('\'')) {
            m_quote = Quote::None;
        } else {
            m_word += c;
        }
    }

    void takeDoubleQuoted(QChar c)
    {
        if (c == QLatin1Char('"')) {
            m_quote = Quote::None;
        } else if (c == QLatin1Char('\\') && hasNext() && QStringLiteral("\"\\$`").contains(peekNext())) {
            m_word += m_command.at(++m_at);
        } else {
            m_word += c;
        }
    }

    bool takeUnquoted(QChar c)
    {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            endWord();
            return true;
        }
        m_inWord = true;
        if (c == QLatin1Char('\'')) {
            m_quote = Quote::Single;
        } else if (c == QLatin1Char('"')) {
            m_quote = Quote::Double;
        } else if (c == QLatin1Char('\\')) {
            if (!hasNext()) {
                return false;
            }
            m_word += m_command.at(++m_at);
        } else {
            m_word += c;
        }
        return true;
    }

    void endWord()
    {
        if (m_inWord) {
            m_words << m_word;
            m_word.clear();
            m_inWord = false;
        }
    }

    bool hasNext() const { return m_at + 1 < m_command.size(); }
    QChar peekNext() const { return m_command.at(m_at + 1); }

    const QString& m_command;
    qsizetype m_at = 0;
    QStringList m_words;
    QString m_word;
    bool m_inWord = false;
    Quote m_quote = Quote::None;
};

} // namespace

std::optional<QStringList> splitCommandLine(const QString& command)
{
    return CommandSplitter(command).split();
}

bool launchMainApp(const QString& command, QString* error)
{
    const auto split = splitCommandLine(command);
    if (!split) {
        if (error) {
            *error = QStringLiteral("the main app command has an unterminated quote (app.main_app_command)");
        }
        return false;
    }
    QStringList arguments = *split;
    if (arguments.isEmpty()) {
        if (error) {
            *error = QStringLiteral("no main app command is set (app.main_app_command)");
        }
        return false;
    }
    const QString program = arguments.takeFirst();
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (error) {
            *error = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        }
        return false;
    }
    return true;
}

} // namespace qv
