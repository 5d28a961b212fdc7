#include "foundation/TextFormat.h"

#include <QDateTime>
#include <QStringList>

#include <optional>
#include <vector>

namespace qv {

QString describeValue(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return QStringLiteral("(null)");
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
    case QMetaType::QByteArray:
        return QStringLiteral("{length = %1}").arg(value.toByteArray().size());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant& item : value.toList()) {
            parts << describeValue(item);
        }
        return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
    }
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            parts << it.key() + QStringLiteral(" = ") + describeValue(it.value());
        }
        return QStringLiteral("{") + parts.join(QStringLiteral("; ")) + QStringLiteral("}");
    }
    default:
        return value.toString();
    }
}

namespace {

// A conversion after "%": its flags, width and where its letter stands.
struct Conversion
{
    bool zeroPad = false;
    int width = 0;
    qsizetype letter = 0; // index of the conversion letter; the text's size when it has none
};

Conversion parseConversion(const QString& format, qsizetype start)
{
    const qsizetype n = format.size();
    Conversion conversion;
    qsizetype j = start;
    if (j < n && format[j] == QLatin1Char('0')) {
        conversion.zeroPad = true;
        ++j;
    }
    while (j < n && format[j].isDigit() && conversion.width < 100) {
        conversion.width = conversion.width * 10 + format[j].digitValue();
        ++j;
    }
    while (j < n
        && (format[j] == QLatin1Char('l') || format[j] == QLatin1Char('h')
            || format[j] == QLatin1Char('q'))) {
        ++j;
    }
    conversion.letter = j;
    return conversion;
}

// The text of one argument for a conversion letter; none for a letter that is
// not one of ours, which then stands as written.
std::optional<QString> convert(QChar letter, const QVariant& arg)
{
    switch (letter.unicode()) {
    case '@':
    case 's':
        return describeValue(arg);
    case 'd':
    case 'i':
        return QString::number(arg.toLongLong());
    case 'u':
        return QString::number(arg.toULongLong());
    case 'f':
        return QString::number(arg.toDouble(), 'f', 6);
    default:
        return std::nullopt;
    }
}

QString padded(const QString& piece, const Conversion& conversion)
{
    if (piece.size() >= conversion.width) {
        return piece;
    }
    const bool negative = conversion.zeroPad && piece.startsWith(QLatin1Char('-'));
    const QString digits = negative ? piece.mid(1) : piece;
    const QString fill(
        conversion.width - piece.size(), conversion.zeroPad ? QLatin1Char('0') : QLatin1Char(' '));
    return negative ? QStringLiteral("-") + fill + digits : fill + piece;
}

} // namespace

QString formatText(const QString& format, std::initializer_list<QVariant> arguments)
{
    const std::vector<QVariant> args(arguments);
    size_t next = 0;
    QString out;
    out.reserve(format.size() + 16);
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (format[i] != QLatin1Char('%')) {
            out += format[i];
            continue;
        }
        if (i + 1 < n && format[i + 1] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        const Conversion conversion = parseConversion(format, i + 1);
        const qsizetype j = conversion.letter;
        if (j >= n) {
            out += format.mid(i);
            break;
        }
        const std::optional<QString> piece = convert(format[j], next < args.size() ? args[next] : QVariant());
        if (!piece) {
            out += format.mid(i, j - i + 1);
        } else {
            ++next;
            out += padded(*piece, conversion);
        }
        i = j;
    }
    return out;
}

} // namespace qv
