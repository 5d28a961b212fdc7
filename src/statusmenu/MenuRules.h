#pragma once

#include <QString>

// The status menu's rules as plain functions of the state they depend on.
namespace qv {

enum class MenuKind { NotLoggedIn, InMeeting, NotInMeeting };

// The menu the status item carries. The in-meeting flag counts only for a
// logged-in user, whether or not the app link is up.
MenuKind menuKindFor(bool loggedIn, bool inMeeting);

// Which agenda items of the in-meeting menu show.
struct AgendaVisibility
{
    bool nextAgendaHeading = false; // "Next Agenda Point:"
    bool startNextAgenda = false; // the agenda command item
    bool notifications = false; // "Notifications"
    bool operator==(const AgendaVisibility&) const = default;
};
AgendaVisibility agendaVisibility(bool hasAgendaTimes, bool usesNotifications);

// The status item's image: "statusItem_darkMode" in the dark appearance,
// else "statusItem_inMeeting" or "statusItem_notInMeeting".
QString statusItemImageName(bool darkMode, bool inMeeting);

// The upload-status item's title and image.
struct UploadItemLook
{
    QString title;
    QString imageName;
};
UploadItemLook uploadItemLook(bool uploading, const QString& timeLeftText);

// The next-meeting item's text where the tray host shows only exported menus
// (they carry no views): "title · time", or the title alone.
QString nextMeetingFallbackText(const QString& name, const QString& time);

// The status icon's tooltip: the Agent's name, and the upload state with its
// time left while an upload runs.
QString statusToolTip(bool uploading, const QString& timeLeftText);

} // namespace qv
