#pragma once

#include "CommandContext.h"

#include <QString>

#include <span>

// The commands of quorvandel-agentctl: one row each in the table
// (CommandTable.cpp), which gives their names, synopses and help texts.
namespace qv::agentctl {

struct Command
{
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(Context&);
    // The line of --help; none: the first line of help.
    const char* summary = nullptr;
};

// Every command, in the order --help lists them.
std::span<const Command> commands();
// The command of that name; nullptr for none.
const Command* findCommand(const QString& name);
// The text of --help.
void printUsage();

// One call of the main app's each (MainAppCalls.cpp).
int runHandshake(Context& c);
int runLogin(Context& c);
int runLogout(Context& c);
int runMeeting(Context& c);
int runAgenda(Context& c);
int runAgendaFlags(Context& c);
int runMeetings(Context& c);
int runStorage(Context& c);
int runLog(Context& c);
int runIdentify(Context& c);
int runTrack(Context& c);

// terminate [--wait [--timeout SECONDS]] (Terminate.cpp).
int runTerminate(Context& c);

// The commands that stay connected and print every call the Agent makes
// (WatchSession.cpp).
int runWatch(Context& c);
int runSession(Context& c);

// config: the settings dump (Config.cpp).
int runConfig(Context& c);

} // namespace qv::agentctl
