#include "upload/Identifiers.h"

#include "foundation/Localization.h"
#include "foundation/TextFormat.h"
#include "net/HttpClient.h"

namespace qv::upload {

std::optional<QString> identifierProblem(const QString& id)
{
    if (id.isEmpty()) {
        return QStringLiteral("the ID is empty");
    }
    if (id == QLatin1String(".") || id == QLatin1String("..")) {
        return formatText(QStringLiteral("the ID \"%@\" names a folder"), {id});
    }
    for (const QChar c : id) {
        if (c == QLatin1Char('/')) {
            return QStringLiteral("the ID contains \"/\"");
        }
        if (c == QLatin1Char('+')) {
            return QStringLiteral("the ID contains \"+\"");
        }
        if (c.unicode() == 0) {
            return QStringLiteral("the ID contains a NUL character");
        }
        if (c.category() == QChar::Other_Control) {
            return QStringLiteral("the ID contains a control character");
        }
    }
    return std::nullopt;
}

Result<void> checkJobIdentifiers(const QString& userID, const QString& meetingID)
{
    if (const auto why = identifierProblem(userID)) {
        return Error {HttpErrorCode::kUnknown, localizedFormat("The user ID cannot be used: %@.", {*why})};
    }
    if (const auto why = identifierProblem(meetingID)) {
        return Error {HttpErrorCode::kUnknown, localizedFormat("The meeting ID cannot be used: %@.", {*why})};
    }
    return {};
}

QString jobKey(const QString& userID, const QString& meetingID)
{
    return formatText(QStringLiteral("%@+%@"), {userID, meetingID});
}

std::optional<QString> jobKeyProblem(const QString& key)
{
    const qsizetype plus = key.indexOf(QLatin1Char('+'));
    if (plus < 0) {
        return QStringLiteral("the job key has no \"+\"");
    }
    if (auto problem = identifierProblem(key.left(plus))) {
        return QStringLiteral("user ID: ") + *problem;
    }
    if (auto problem = identifierProblem(key.mid(plus + 1))) {
        return QStringLiteral("meeting ID: ") + *problem;
    }
    return std::nullopt;
}

} // namespace qv::upload
