#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <vector>

// The items of one upload subcommand: what the user named on the command line,
// turned into the content of one uploadContent:forUserID:meetingID:.
namespace qv::agentctl {

// One item of the hand-over as agentctl tracks it.
struct Item
{
    enum class Kind { File, ScreenNote, Logo } kind;
    QString label; // what the user named: a path, or "screen note ID"
    QString path; // a file item's absolute path
    QVariant id; // screen note or logo ID
    QByteArray data; // screen note or logo picture
    QByteArray thumbData; // screen note thumbnail
    bool ended = false;
    bool succeeded = false; // every object of it stored
    bool thumbnailFailed = false;
};

// What one upload hands over: the items to follow and the content to send.
struct HandOver
{
    std::vector<Item> items;
    QVariantList content;
};

// A wrong option (usage) or a file that cannot be read.
struct HandOverProblem
{
    bool usage = false;
    QString message;
};

// Each adds its items to the hand-over: FILEs, --screen-note ID=FILE[,thumb=FILE]
// and --logo ID=FILE[,path=TEXT] options.
std::optional<HandOverProblem> addFiles(HandOver& handOver, const QStringList& files);
std::optional<HandOverProblem> addScreenNotes(HandOver& handOver, const QStringList& notes);
std::optional<HandOverProblem> addLogos(HandOver& handOver, const QStringList& logos);

} // namespace qv::agentctl
