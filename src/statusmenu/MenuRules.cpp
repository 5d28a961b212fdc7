#include "statusmenu/MenuRules.h"

#include "foundation/Localization.h"

namespace qv {

MenuKind menuKindFor(bool loggedIn, bool inMeeting)
{
    if (!loggedIn) {
        return MenuKind::NotLoggedIn;
    }
    return inMeeting ? MenuKind::InMeeting : MenuKind::NotInMeeting;
}

AgendaVisibility agendaVisibility(bool hasAgendaTimes, bool usesNotifications)
{
    return {hasAgendaTimes, hasAgendaTimes, hasAgendaTimes && usesNotifications};
}

QString statusItemImageName(bool darkMode, bool inMeeting)
{
    if (darkMode) {
        return QStringLiteral("statusItem_darkMode");
    }
    return inMeeting ? QStringLiteral("statusItem_inMeeting") : QStringLiteral("statusItem_notInMeeting");
}

UploadItemLook uploadItemLook(bool uploading, const QString& timeLeftText)
{
    if (uploading) {
        return {localizedFormat("Uploading Files - %@", {timeLeftText}), QStringLiteral("sync")};
    }
    return {localized("No Active Uploads"), QStringLiteral("uptodate")};
}

QString nextMeetingFallbackText(const QString& name, const QString& time)
{
    if (time.isEmpty()) {
        return name;
    }
    return name + QStringLiteral(" \u00b7 ") + time;
}

QString statusToolTip(bool uploading, const QString& timeLeftText)
{
    const QString name = QStringLiteral("Quorvandel");
    if (!uploading) {
        return name;
    }
    return name + QLatin1Char('\n') + localizedFormat("Uploading Files - %@", {timeLeftText});
}

} // namespace qv
