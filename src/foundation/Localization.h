#pragma once

#include <QString>
#include <QVariant>

#include <initializer_list>

// Localized text: the English text is the key; without a translation the key
// itself is shown. Formats are looked up first, then filled (see TextFormat.h).
namespace qv {

// The translation context every localized text of the Agent lives in.
inline constexpr const char* kTranslationContext = "Quorvandel";

QString localized(const char* englishText);
QString localizedFormat(const char* englishFormat, std::initializer_list<QVariant> arguments);

// Installs the translation for the user's locale (LANG, LC_ALL, LC_MESSAGES),
// when the Agent carries one. Returns whether one was installed.
bool installTranslations();

} // namespace qv

// Marks a text for lupdate without looking it up at that point.
#define QV_TRANSLATE_NOOP(text) QT_TRANSLATE_NOOP("Quorvandel", text)
