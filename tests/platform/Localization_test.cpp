#include "foundation/Localization.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// A translation of two of the Agent's texts; it records every text it is asked for.
class RecordingTranslator final : public QTranslator
{
public:
    QString translate(
        const char* context, const char* sourceText, const char* disambiguation, int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        asked << QString::fromUtf8(context) + QLatin1Char('|') + QString::fromUtf8(sourceText);
        if (qstrcmp(context, kTranslationContext) != 0) {
            return {};
        }
        if (qstrcmp(sourceText, "%d minutes left") == 0) {
            return QStringLiteral("noch %d Minuten");
        }
        if (qstrcmp(sourceText, "Tomorrow") == 0) {
            return QStringLiteral("Morgen");
        }
        return {};
    }
    bool isEmpty() const override { return false; }

    mutable QStringList asked;
};

} // namespace

TEST(Localization, TheEnglishTextIsShownWithoutATranslation)
{
    EXPECT_EQ(localized("Unknown used storage"), QStringLiteral("Unknown used storage"));
    EXPECT_EQ(
        localizedFormat("%ld%% of %ldGB used", {qint64(30), qint64(5)}), QStringLiteral("30% of 5GB used"));
    EXPECT_EQ(localized("Œuvre d'été"), QStringLiteral("Œuvre d'été"));
}

TEST(Localization, AFormatIsLookedUpBeforeItIsFilled)
{
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    const QString tomorrow = localized("Tomorrow");
    const QString minutes = localizedFormat("%d minutes left", {qint64(5)});
    const QString untranslated = localizedFormat("%d hours left", {qint64(2)});
    QCoreApplication::removeTranslator(&translator);

    EXPECT_EQ(tomorrow, QStringLiteral("Morgen"));
    EXPECT_EQ(minutes, QStringLiteral("noch 5 Minuten"));
    EXPECT_EQ(untranslated, QStringLiteral("2 hours left"));
    EXPECT_TRUE(translator.asked.contains(QStringLiteral("Quorvandel|%d minutes left")));
    EXPECT_FALSE(translator.asked.contains(QStringLiteral("Quorvandel|5 minutes left")));
    EXPECT_EQ(localized("Tomorrow"), QStringLiteral("Tomorrow"));
}
