#include "foundation/Localization.h"

#include "foundation/TextFormat.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

// The translations are built into the Agent's library (cmake/Translations.cmake).
static void initTranslationResources()
{
    Q_INIT_RESOURCE(translations);
}

namespace qv {

QString localized(const char* englishText)
{
    return QCoreApplication::translate(kTranslationContext, englishText);
}

QString localizedFormat(const char* englishFormat, std::initializer_list<QVariant> arguments)
{
    return formatText(localized(englishFormat), arguments);
}

bool installTranslations()
{
    initTranslationResources();
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(
            QLocale(), QStringLiteral("quorvandel"), QStringLiteral("_"), QStringLiteral(":/translations"))) {
        QCoreApplication::installTranslator(translator);
        return true;
    }
    delete translator;
    return false;
}

} // namespace qv
