/*
 * Builds the maps that tell the main app how a job and its items fare. reportOf lays down the
 * meeting ID, percent done and time left; progressRecord adds the storage text, successReport
 * extends that with what uploadInfo holds, and the two failure builders add the error instead.
 * Nothing is shared between calls.
 */
#include "upload/UploadReports.h"

#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

namespace qv::upload {
namespace {

QVariantMap reportOf(const JobProgress& progress)
{
    return {
        {QAgentUploadUUIDKey, progress.meetingID},
        {QAgentUploadProgressPercentDoneKey, progress.percentDone},
        {QAgentUploadProgressTimeLeftKey, progress.timeLeft},
    };
}

void insertError(QVariantMap& report, const Error& error)
{
    // The code goes in whatever its value, the other fields only when they hold something, so a
    // reader must expect them to be missing. The parameter does not hide the namespace report,
    // since a variable is ignored in the lookup of a name before "::".
    report.insert(report::errorCode, qint64(error.code));
    if (!error.description.isEmpty()) {
        report.insert(report::errorLocalizedDescription, error.description);
    }
    if (error.status != 0) {
        report.insert(report::errorHTTPStatus, qint64(error.status));
    }
    if (!error.serviceCode.isEmpty()) {
        report.insert(report::errorServiceCode, error.serviceCode);
    }
    if (!error.serviceMessage.isEmpty()) {
        report.insert(report::errorServiceMessage, error.serviceMessage);
    }
}

} // namespace

QVariantMap progressRecord(const JobProgress& progress, const QString& spaceLeft)
{
    QVariantMap record = reportOf(progress);
    record.insert(QAgentUploadProgressSpaceLeftKey, spaceLeft);
    return record;
}

QVariantMap successReport(
    const JobProgress& progress, const QString& spaceLeft, const QVariantMap& uploadInfo)
{
    QVariantMap report = progressRecord(progress, spaceLeft);
    // These three are copied unchecked: a value missing from uploadInfo still puts its key in the
    // report, with an invalid QVariant. Planning sets only the source path, so the destination and
    // size must be added to uploadInfo before this call.
    report.insert(QAgentUploadSourcePathKey, uploadInfo.value(QAgentUploadInfoFromPathKey));
    report.insert(QAgentUploadDestinationPathKey, uploadInfo.value(QAgentUploadInfoToPathKey));
    report.insert(QAgentUploadDestinationSizeKey, uploadInfo.value(QAgentUploadInfoFileSizeKey));
    // Planning puts the thumbnail's key in the entry and not in uploadInfo, so a thumbnail that
    // was merely planned adds nothing here.
    if (uploadInfo.contains(QAgentUploadInfoToThumbPathKey)) {
        report.insert(QAgentUploadDestinationThumbPathKey, uploadInfo.value(QAgentUploadInfoToThumbPathKey));
        report.insert(QAgentUploadDestinationThumbSizeKey, uploadInfo.value(QAgentUploadInfoThumbSizeKey));
    }
    if (uploadInfo.contains(QAgentUploadInfoScreenNoteIDKey)) {
        report.insert(QAgentUploadScreenNoteIDKey, uploadInfo.value(QAgentUploadInfoScreenNoteIDKey));
    } else if (uploadInfo.contains(QAgentUploadInfoLogoIDKey)) {
        report.insert(QAgentUploadLogoIDKey, uploadInfo.value(QAgentUploadInfoLogoIDKey));
    }
    return report;
}

QVariantMap failureReport(const JobProgress& progress, const QString& sourcePath, const Error& error)
{
    QVariantMap report = reportOf(progress);
    report.insert(QAgentUploadSourcePathKey, sourcePath);
    insertError(report, error);
    return report;
}

QVariantMap itemFailureReport(const JobProgress& progress, const QVariantMap& item, const Error& error)
{
    QVariantMap report = reportOf(progress);
    insertError(report, error);
    const QVariant bookmarkData = item.value(QAgentUploadSourceBookmarkKey);
    // The data is parsed, not resolved, because the bookmark may lead to no file and resolving
    // would then give no path. Data that does not parse to a map leaves the source path out.
    if (bookmarkData.typeId() == QMetaType::QByteArray) {
        // The path the bookmark named, so that the main app knows which file it was.
        if (const auto stored = plist::parse(bookmarkData.toByteArray());
            stored && stored->typeId() == QMetaType::QVariantMap) {
            report.insert(
                QAgentUploadSourcePathKey, stored->toMap().value(QLatin1String(bookmark::kPathKey)));
        }
    }
    return report;
}

// Works on its own copy, so the caller's report keeps its old figures. The storage text stays as
// it was when the report was built.
QVariantMap withProgress(QVariantMap report, const JobProgress& progress)
{
    report.insert(QAgentUploadProgressPercentDoneKey, progress.percentDone);
    report.insert(QAgentUploadProgressTimeLeftKey, progress.timeLeft);
    return report;
}

QVariantMap completionNote(const QString& meetingID)
{
    return {{QAgentUploadUUIDKey, meetingID}};
}

} // namespace qv::upload
