#include "helpers/StringAdditions.h"

#include "foundation/Localization.h"
#include "foundation/Uuid.h"

#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace qv::strings {
namespace {

bool isTrimmed(QChar c)
{
    const ushort u = c.unicode();
    if ((u >= 0x09 && u <= 0x0d) || u == 0x85) {
        return true;
    }
    switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Spellings of letters and signs that have no decomposition into ASCII.
const QHash<char32_t, const char*>& asciiSpellings()
{
    static const QHash<char32_t, const char*> spellings {
        {U'ß', "ss"},
        {U'ẞ', "SS"},
        {U'Æ', "AE"},
        {U'æ', "ae"},
        {U'Ø', "O"},
        {U'ø', "o"},
        {U'Đ', "D"},
        {U'đ', "d"},
        {U'Ð', "D"},
        {U'ð', "d"},
        {U'Ł', "L"},
        {U'ł', "l"},
        {U'Þ', "Th"},
        {U'þ', "th"},
        {U'ı', "i"},
        {U'Ħ', "H"},
        {U'ħ', "h"},
        {U'ĸ', "k"},
        {U'Ŋ', "N"},
        {U'ŋ', "n"},
        {U'ſ', "s"},
        {U'ƒ', "f"},
        {U'\u2018', "'"},
        {U'\u2019', "'"},
        {U'\u201a', "'"},
        {U'\u201b', "'"},
        {U'\u201c', "\""},
        {U'\u201d', "\""},
        {U'\u201e', "\""},
        {U'\u00ab', "\""},
        {U'\u00bb', "\""},
        {U'\u2010', "-"},
        {U'\u2011', "-"},
        {U'\u2012', "-"},
        {U'\u2013', "-"},
        {U'\u2014', "-"},
        {U'\u2015', "-"},
        {U'\u2212', "-"},
        {U'\u00b7', "."},
        {U'\u00d7', "x"},
        {U'\u00f7', "/"},
    };
    return spellings;
}

void appendAscii(QString& out, char32_t cp)
{
    if (cp < 0x80) {
        out += QChar(static_cast<char16_t>(cp));
        return;
    }
    if (QChar::isMark(cp)) {
        return; // a diacritic left on its own
    }
    const auto spelling = asciiSpellings().constFind(cp);
    if (spelling != asciiSpellings().cend()) {
        out += QLatin1String(spelling.value());
        return;
    }
    // A letter with diacritics: its canonical decomposition without the marks.
    const QString decomposed = QString::fromUcs4(&cp, 1).normalized(QString::NormalizationForm_D);
    QString base;
    for (const QChar c : decomposed) {
        if (c.unicode() < 0x80) {
            base += c;
        } else if (!c.isMark()) {
            base.clear();
            break;
        }
    }
    out += base.isEmpty() ? QStringLiteral("_") : base;
}

} // namespace

QString labelText(const QString& text)
{
    QString label = text;
    return label.replace(QChar(u'\0'), QChar::ReplacementCharacter);
}

QString trim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && isTrimmed(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

double heightForStringDrawing(const QString& text, const QFont& font, double width)
{
    if (text.isEmpty()) {
        return 0;
    }
    constexpr double kWidest = 1e7;
    const double lineWidth
        = std::isfinite(width) ? std::clamp(width, 0.0, kWidest) : (width < 0 ? 0.0 : kWidest);
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    laidOut.replace(QLatin1Char('\r'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

double widthForStringDrawing(const QString& text, const QFont& font)
{
    if (text.isEmpty()) {
        return 0;
    }
    return QFontMetricsF(font).size(0, text).width();
}

QString shortTimeRemainingStringWithRemainingTimeInSeconds(qint64 seconds)
{
    const qint64 s = seconds < 0 ? 0 : seconds;
    if (s < 3600) {
        return localizedFormat("%02ld:%02ld", {s % 3600 / 60, s % 60});
    }
    return localizedFormat("%02ld:%02ld:%02ld", {s / 3600, s % 3600 / 60, s % 60});
}

QString timeRemainingStringWithRemainingTimeInSeconds(qint64 seconds)
{
    return localizedFormat(
        "%@ %@", {shortTimeRemainingStringWithRemainingTimeInSeconds(seconds), localized("remaining")});
}

QString uniqueString()
{
    return newUuidString();
}

qint64 numberOfOccurencesString(const QString& text, const QString& needle)
{
    // Compared in canonical decomposition, so that the precomposed and the
    // decomposed spelling of a letter are the same text.
    const QString haystack = text.normalized(QString::NormalizationForm_D);
    const QString wanted = needle.normalized(QString::NormalizationForm_D);
    if (wanted.isEmpty()) {
        return 0;
    }
    qint64 count = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = haystack.indexOf(wanted, from, Qt::CaseSensitive);
        if (at < 0) {
            break;
        }
        const qsizetype end = at + wanted.size();
        // A match that stops before a combining mark or inside a surrogate
        // pair is only part of a character.
        const bool partial = end < haystack.size()
            && (haystack[end].isMark()
                || (haystack[end].isLowSurrogate() && haystack[end - 1].isHighSurrogate()));
        if (partial) {
            from = at + 1;
            continue;
        }
        ++count;
        from = end;
    }
    return count;
}

QString pathExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

const QSet<QString>& supportedImageExtensionsSet()
{
    static const QSet<QString> extensions {QStringLiteral("jpg"), QStringLiteral("jpeg"),
        QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("png"), QStringLiteral("gif"),
        QStringLiteral("jp2")};
    return extensions;
}

bool isImagePath(const QString& path)
{
    const QString extension = pathExtension(path);
    return !extension.isEmpty() && supportedImageExtensionsSet().contains(extension.toLower());
}

QString normalizedPathFilenameForUpload(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    QString name = path.mid(slash + 1);
    name.replace(QChar(0x0152), QStringLiteral("OE"));
    name.replace(QChar(0x0153), QStringLiteral("oe"));
    name = name.normalized(QString::NormalizationForm_KC);

    QString ascii;
    ascii.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        char32_t cp = c.unicode();
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, name[i + 1]);
            ++i;
        } else if (c.isSurrogate()) {
            cp = 0xfffd; // half a pair
        }
        appendAscii(ascii, cp);
    }
    return path.left(slash + 1) + ascii;
}

} // namespace qv::strings
