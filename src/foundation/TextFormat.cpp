#include "foundation/TextFormat.h"

#include <QDateTime>
#include <QStringList>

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

QString formatText(const QString& format, std::initializer_list<QVariant> arguments)
{
    const std::vector<QVariant> args(arguments);
    size_t next = 0;
    QString out;
    out.reserve(format.size() + 16);
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != QLatin1Char('%')) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        if (j < n && format[j] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i = j;
            continue;
        }
        bool zeroPad = false;
        if (j < n && format[j] == QLatin1Char('0')) {
            zeroPad = true;
            ++j;
        }
        int width = 0;
        while (j < n && format[j].isDigit() && width < 100) {
            width = width * 10 + format[j].digitValue();
            ++j;
        }
        while (j < n
            && (format[j] == QLatin1Char('l') || format[j] == QLatin1Char('h')
                || format[j] == QLatin1Char('q'))) {
            ++j;
        }
        if (j >= n) {
            out += format.mid(i);
            break;
        }
        const QChar conversion = format[j];
        const QVariant arg = next < args.size() ? args[next] : QVariant();
        QString piece;
        switch (conversion.unicode()) {
        case '@':
        case 's':
            piece = describeValue(arg);
            break;
        case 'd':
        case 'i':
            piece = QString::number(arg.toLongLong());
            break;
        case 'u':
            piece = QString::number(arg.toULongLong());
            break;
        case 'f':
            piece = QString::number(arg.toDouble(), 'f', 6);
            break;
        default:
            out += format.mid(i, j - i + 1);
            i = j;
            continue;
        }
        ++next;
        if (piece.size() < width) {
            const bool negative = zeroPad && piece.startsWith(QLatin1Char('-'));
            const QString digits = negative ? piece.mid(1) : piece;
            const QString fill(width - piece.size(), zeroPad ? QLatin1Char('0') : QLatin1Char(' '));
            piece = negative ? QStringLiteral("-") + fill + digits : fill + piece;
        }
        out += piece;
        i = j;
    }
    return out;
}

} // namespace qv
