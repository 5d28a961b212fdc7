#pragma once

#include <QLatin1StringView>

// The key texts of the upload records: content items, upload plan entries,
// uploadInfo, upload reports, progress records and the completion note. They
// are shared with the main app and must stay exactly as written. Each
// constant is a view of the Latin-1 text of its own name; the records'
// QString keys are made from it where it is used.
#define QV_UPLOAD_KEY(name) inline constexpr QLatin1StringView name(#name)

namespace qv {

// Content item (from the main app, or rebuilt from a bookmark file). Its kind
// follows from the first of these it holds: bookmark (file), screen note ID,
// logo ID.
QV_UPLOAD_KEY(QAgentUploadSourceBookmarkKey);
QV_UPLOAD_KEY(QAgentUploadSourceScreenNoteIDKey);
QV_UPLOAD_KEY(QAgentUploadSourceScreenNoteDataKey);
QV_UPLOAD_KEY(QAgentUploadSourceScreenNoteThumbDataKey);
QV_UPLOAD_KEY(QAgentUploadSourceLogoIDKey);
QV_UPLOAD_KEY(QAgentUploadSourceLogoDataKey);
// A logo's source path on the main app's side; also the local path in reports.
QV_UPLOAD_KEY(QAgentUploadSourcePathKey);

// Upload plan entry. In a namespace of their own, since such short names would
// clash with the locals of the code that reads them.
namespace plan {
QV_UPLOAD_KEY(fromPath);
QV_UPLOAD_KEY(toPath);
QV_UPLOAD_KEY(thumbPath);
QV_UPLOAD_KEY(toThumbPath);
QV_UPLOAD_KEY(uploadInfo);
// The folder of the files planning wrote for the entry (upload/UploadTemporaries.h),
// in the entry and in its uploadInfo; none when it wrote nothing. The Agent's own.
QV_UPLOAD_KEY(temporaryFolder);
} // namespace plan

// uploadInfo: made at planning, filled in as the entry's parts arrive.
QV_UPLOAD_KEY(QAgentUploadInfoUploadKey);
QV_UPLOAD_KEY(QAgentUploadInfoFromPathKey);
QV_UPLOAD_KEY(QAgentUploadInfoScreenNoteIDKey);
QV_UPLOAD_KEY(QAgentUploadInfoLogoIDKey);
QV_UPLOAD_KEY(QAgentUploadInfoUploadedCountKey);
QV_UPLOAD_KEY(QAgentUploadInfoFileSizeKey);
QV_UPLOAD_KEY(QAgentUploadInfoToPathKey);
QV_UPLOAD_KEY(QAgentUploadInfoThumbSizeKey);
QV_UPLOAD_KEY(QAgentUploadInfoToThumbPathKey);

// Upload reports, progress records and the completion note.
QV_UPLOAD_KEY(QAgentUploadUUIDKey);
QV_UPLOAD_KEY(QAgentUploadProgressPercentDoneKey);
QV_UPLOAD_KEY(QAgentUploadProgressTimeLeftKey);
QV_UPLOAD_KEY(QAgentUploadProgressSpaceLeftKey);
QV_UPLOAD_KEY(QAgentUploadDestinationPathKey);
QV_UPLOAD_KEY(QAgentUploadDestinationSizeKey);
QV_UPLOAD_KEY(QAgentUploadDestinationThumbPathKey);
QV_UPLOAD_KEY(QAgentUploadDestinationThumbSizeKey);
QV_UPLOAD_KEY(QAgentUploadScreenNoteIDKey);
QV_UPLOAD_KEY(QAgentUploadLogoIDKey);
namespace report {
QV_UPLOAD_KEY(errorLocalizedDescription);
QV_UPLOAD_KEY(errorCode);
// This Agent's additions to a failure report, for a refusal by the store: its
// HTTP status (integer) and the Code and Message of its answer's <Error>
// document (strings; absent when it named none).
QV_UPLOAD_KEY(errorHTTPStatus);
QV_UPLOAD_KEY(errorServiceCode);
QV_UPLOAD_KEY(errorServiceMessage);
} // namespace report

} // namespace qv

#undef QV_UPLOAD_KEY
