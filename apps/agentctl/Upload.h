#pragma once

#include <QString>
#include <QStringList>

// agentctl's upload and cancel subcommands.
namespace qv::agentctl {

struct LinkOptions
{
    QString socketPath; // empty: the default
    int acceptTimeoutMs = 5000;
};

// upload --user U --meeting M [--screen-note ID=FILE[,thumb=FILE]]...
//        [--logo ID=FILE[,path=TEXT]]... [--container DIR] [--quiet] FILE...
// Hands the items over in one uploadContent:forUserID:meetingID:, shows a
// progress bar with the time left on standard error, prints every stored
// object's URL on standard output, and returns 0 only when every object of
// every item was stored, thumbnails included (1 when one failed or the link
// went, 2 for bad usage).
int runUpload(const LinkOptions& link, QStringList arguments);

// cancel MEETING: cancelUploadForMeetingID:, then waits for the Agent's
// uploadCancelled: answer.
int runCancel(const LinkOptions& link, QStringList arguments);

// The commands' help texts.
extern const char* const kUploadHelp;
extern const char* const kCancelHelp;

} // namespace qv::agentctl
