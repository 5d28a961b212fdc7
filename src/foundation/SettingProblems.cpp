#include "foundation/ReadOnlyFile.h"
#include "foundation/Settings.h"
#include "foundation/SettingsInternal.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <vector>

// The checks of the settings: each value against its key's type and bounds,
// the files the security settings name, and the keys and variables the
// Agent does not know, with the nearest known name.
namespace qv {

using namespace settingsinternal;

namespace {

using T = SettingType;

// What a key takes, in words; empty when any text will do.
QString allowedValues(const SettingKey& key)
{
    switch (key.type) {
    case T::Boolean:
        return QStringLiteral("true or false (also 1/0, yes/no, on/off)");
    case T::ByteSize:
        return QStringLiteral("a number of bytes with an optional unit k, M, G or T (powers of 1024), "
                              "such as 64MiB, 16M or 1048576");
    case T::Integer:
        return QStringLiteral("a whole number from %1 to %2").arg(key.minimum).arg(key.maximum);
    case T::Text:
    case T::List:
    case T::Path:
        break;
    }
    if (const SettingRule* rule = findRule(QLatin1String(key.key))) {
        if (rule->choices) {
            return QStringLiteral("one of ")
                + QString::fromLatin1(rule->choices).split(QLatin1Char('|')).join(QStringLiteral(", "));
        }
        return QStringLiteral("a whole number from %1 to %2").arg(rule->minimum).arg(rule->maximum);
    }
    return {};
}

bool takes(const SettingKey& key, const QString& value)
{
    switch (key.type) {
    case T::Boolean:
        return parseBoolean(value).has_value();
    case T::ByteSize:
        return parseByteSize(value) >= 0;
    case T::Integer: {
        bool ok = false;
        const qint64 number = value.trimmed().toLongLong(&ok);
        return ok && number >= key.minimum && number <= key.maximum;
    }
    case T::Text:
    case T::List:
    case T::Path:
        break;
    }
    const SettingRule* rule = findRule(QLatin1String(key.key));
    if (!rule) {
        return true;
    }
    if (rule->choices) {
        return QString::fromLatin1(rule->choices)
            .split(QLatin1Char('|'))
            .contains(value.trimmed(), Qt::CaseInsensitive);
    }
    bool ok = false;
    const qint64 number = value.trimmed().toLongLong(&ok);
    return ok && number >= rule->minimum && number <= rule->maximum;
}

// The edit distance of two names, for the nearest known key of a misspelt one.
qsizetype editDistance(const QString& a, const QString& b)
{
    std::vector<qsizetype> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) {
        row[size_t(j)] = j;
    }
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1,
                diagonal + (a[i - 1].toLower() == b[j - 1].toLower() ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

// Every key the Agent reads, secrets' "_file" keys included.
QStringList knownKeys()
{
    QStringList keys;
    for (const SettingKey& k : Settings::keys()) {
        keys << QLatin1String(k.key);
        if (k.secret) {
            keys << QLatin1String(k.key) + kFileSuffix;
        }
    }
    return keys;
}

// The known name nearest to a misspelt one: one that holds each of its words
// ("secret_key" in "secret_access_key") first, else the fewest edits away.
QString nearest(const QString& name, const QStringList& candidates)
{
    static const QRegularExpression separators(QStringLiteral("[._]+"));
    const QStringList words = name.split(separators, Qt::SkipEmptyParts);
    const auto holdsEveryWord = [&](const QString& candidate) {
        return std::all_of(words.cbegin(), words.cend(),
            [&](const QString& word) { return candidate.contains(word, Qt::CaseInsensitive); });
    };
    QString best;
    std::pair<bool, qsizetype> bestScore {true, std::numeric_limits<qsizetype>::max()};
    for (const QString& candidate : candidates) {
        const std::pair<bool, qsizetype> score {!holdsEveryWord(candidate), editDistance(name, candidate)};
        if (score < bestScore) {
            bestScore = score;
            best = candidate;
        }
    }
    return best;
}

} // namespace

QList<SettingProblem> Settings::problems() const
{
    QList<SettingProblem> errors;
    QList<SettingProblem> warnings;
    for (const SettingKey& k : Settings::keys()) {
        if (!k.secret) {
            if (auto problem = valueProblem(k)) {
                errors.append(std::move(*problem));
            }
        }
    }
    secretProblems(errors, warnings);
    unknownNames(warnings);
    return errors + warnings;
}

std::optional<SettingProblem> Settings::valueProblem(const SettingKey& k) const
{
    const QString key = QLatin1String(k.key);
    const QString value = string(key);
    const bool fatal = listed(key, securitySettings());
    if (!takes(k, value)) {
        return SettingProblem {true, fatal, key,
            QStringLiteral("%1 %2 (from %3) is not allowed: %4 takes %5; %6")
                .arg(key, quoted(value), originText(key), key, allowedValues(k),
                    fatal ? QStringLiteral("the Agent does not start")
                          : QStringLiteral("the default %1 is used").arg(quoted(defaultValue(key))))};
    }
    if (!listed(key, requiredFiles()) || value.isEmpty()) {
        return std::nullopt;
    }
    const ReadOnlyFile file = openReadOnly(value, FileOrigin::Named);
    if (file.isOpen()) {
        return std::nullopt;
    }
    return SettingProblem {true, true, key,
        QStringLiteral("%1 %2 (from %3) cannot be read (%4): %1 takes a readable file; "
                       "the Agent does not start")
            .arg(key, value, originText(key),
                file.isMissing() ? QStringLiteral("no such file") : file.problem)};
}

void Settings::unknownNames(QList<SettingProblem>& warnings) const
{
    // Keys and variables the Agent does not know: most often a misspelling.
    // A file or an environment may hold any number of them, of any length:
    // the first few are named (cut short), the rest are counted.
    constexpr int kNamed = 20;
    // "; the nearest setting is s3.secure", for a name short enough to be
    // a misspelling of one of the candidates.
    const auto nearestPart = [](const QString& name, const QStringList& candidates, const char* what) {
        return name.size() > kShownCharacters
            ? QString()
            : QStringLiteral("; the nearest %1is %2").arg(QLatin1String(what), nearest(name, candidates));
    };
    const QStringList known = knownKeys();
    QStringList keys = m_values.keys();
    keys.sort();
    int unknown = 0;
    for (const QString& key : keys) {
        if (!isKnownKey(key) && ++unknown <= kNamed) {
            warnings.append({false, false, shortened(key),
                QStringLiteral("%1 (from %2) is not a setting and is ignored%3")
                    .arg(shortened(key), originText(key), nearestPart(key, known, "setting "))});
        }
    }
    QStringList variables;
    for (const QString& key : known) {
        variables << environmentName(key);
    }
    for (const QString& name : m_unknownVariables) {
        if (++unknown <= kNamed) {
            warnings.append({false, false, shortened(name),
                QStringLiteral("the variable %1 is not a setting and is ignored%2")
                    .arg(shortened(name), nearestPart(name, variables, ""))});
        }
    }
    if (unknown > kNamed) {
        warnings.append({false, false, QString(),
            QStringLiteral("%1 further keys and variables are no settings and are ignored")
                .arg(unknown - kNamed)});
    }
}

} // namespace qv
