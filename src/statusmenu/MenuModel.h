#pragma once

#include "applink/AppProtocol.h"
#include "statusmenu/MenuCommand.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// What the status menu reads from the Agent and the few things it asks of it.
// QAgent implements it; the menu keeps no state of its own besides its items.
namespace qv {

class MenuModel
{
public:
    virtual ~MenuModel() = default;

    // The meeting state the main app pushed.
    virtual bool isLoggedIn() const = 0;
    virtual bool isInMeeting() const = 0;
    virtual bool hasAgendaTimes() const = 0;
    virtual bool usesNotifications() const = 0;
    // The next agenda point record, or none.
    virtual std::optional<QVariantMap> nextAgendaPoint() const = 0;
    // Meeting records, earliest start first.
    virtual QVariantList upcomingMeetings() const = 0;

    // The status texts, computed from the current state on every call.
    virtual QString storageString() const = 0;
    virtual bool isUploading() const = 0;
    virtual QString uploadTimeLeftString() const = 0;
    // When the first of upcomingMeetings() starts; asked only while there is one.
    virtual QString nextMeetingTimeStringFromNow() const = 0;

    // The main app while it is connected, else null.
    virtual AppProtocol* connectedApp() const = 0;
    // Keeps a launch command to perform once the main app connects (replacing
    // one kept before).
    virtual void setPostLaunchAppAction(MenuCommand command) = 0;
    // Stores a list as a push from the main app does: sorted by "startDate",
    // in memory and in the user defaults. Stored when it returns.
    virtual void updateUpcomingMeetings(const QVariantList& meetings) = 0;
    // Replaces the list in memory as it stands (the fallback read from the
    // user defaults): no sorting, no write.
    virtual void setUpcomingMeetings(const QVariantList& meetings) = 0;
    // Ends the Agent at once.
    virtual void terminate() = 0;
};

} // namespace qv
