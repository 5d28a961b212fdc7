#include "helpers/StringAdditions.h"

#include <QSet>

namespace qv::strings {

QString normalizedPathFilenameForUpload(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    QString name = path.mid(slash + 1);
    name.replace(QChar(0x0152), QLatin1String("OE"));
    name.replace(QChar(0x0153), QLatin1String("oe"));
    const QString decomposed
        = name.normalized(QString::NormalizationForm_KC).normalized(QString::NormalizationForm_D);
    QString ascii;
    for (const QChar c : decomposed) {
        if (c.unicode() < 0x80) {
            ascii += c;
        } else if (c.category() != QChar::Mark_NonSpacing) {
            ascii += QLatin1Char('?');
        }
    }
    return slash < 0 ? ascii : path.left(slash + 1) + ascii;
}

bool isImagePath(const QString& path)
{
    static const QSet<QString> extensions {QStringLiteral("jpg"), QStringLiteral("jpeg"),
        QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("png"), QStringLiteral("gif"),
        QStringLiteral("jp2")};
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && extensions.contains(name.mid(dot + 1).toLower());
}

} // namespace qv::strings
