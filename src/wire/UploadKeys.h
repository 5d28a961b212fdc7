#pragma once

// The key texts of the upload records: content items, upload plan entries,
// uploadInfo, upload reports, progress records and the completion note. They
// are shared with the main app and must stay exactly as written; each
// constant is named after its text.
namespace qv {

// Content item (from the main app, or rebuilt from a bookmark file). Its kind
// follows from the first of these it holds: bookmark (file), screen note ID,
// logo ID.
inline constexpr const char* QAgentUploadSourceBookmarkKey = "QAgentUploadSourceBookmarkKey";
inline constexpr const char* QAgentUploadSourceScreenNoteIDKey = "QAgentUploadSourceScreenNoteIDKey";
inline constexpr const char* QAgentUploadSourceScreenNoteDataKey = "QAgentUploadSourceScreenNoteDataKey";
inline constexpr const char* QAgentUploadSourceScreenNoteThumbDataKey
    = "QAgentUploadSourceScreenNoteThumbDataKey";
inline constexpr const char* QAgentUploadSourceLogoIDKey = "QAgentUploadSourceLogoIDKey";
inline constexpr const char* QAgentUploadSourceLogoDataKey = "QAgentUploadSourceLogoDataKey";
// A logo's source path on the main app's side; also the local path in reports.
inline constexpr const char* QAgentUploadSourcePathKey = "QAgentUploadSourcePathKey";

// Upload plan entry. In a namespace of their own, since such short names would
// clash with the locals of the code that reads them.
namespace plan {
inline constexpr const char* fromPath = "fromPath";
inline constexpr const char* toPath = "toPath";
inline constexpr const char* thumbPath = "thumbPath";
inline constexpr const char* toThumbPath = "toThumbPath";
inline constexpr const char* uploadInfo = "uploadInfo";
} // namespace plan

// uploadInfo: made at planning, filled in as the entry's parts arrive.
inline constexpr const char* QAgentUploadInfoUploadKey = "QAgentUploadInfoUploadKey";
inline constexpr const char* QAgentUploadInfoFromPathKey = "QAgentUploadInfoFromPathKey";
inline constexpr const char* QAgentUploadInfoScreenNoteIDKey = "QAgentUploadInfoScreenNoteIDKey";
inline constexpr const char* QAgentUploadInfoLogoIDKey = "QAgentUploadInfoLogoIDKey";
inline constexpr const char* QAgentUploadInfoUploadedCountKey = "QAgentUploadInfoUploadedCountKey";
inline constexpr const char* QAgentUploadInfoFileSizeKey = "QAgentUploadInfoFileSizeKey";
inline constexpr const char* QAgentUploadInfoToPathKey = "QAgentUploadInfoToPathKey";
inline constexpr const char* QAgentUploadInfoThumbSizeKey = "QAgentUploadInfoThumbSizeKey";
inline constexpr const char* QAgentUploadInfoToThumbPathKey = "QAgentUploadInfoToThumbPathKey";

// Upload reports, progress records and the completion note.
inline constexpr const char* QAgentUploadUUIDKey = "QAgentUploadUUIDKey";
inline constexpr const char* QAgentUploadProgressPercentDoneKey = "QAgentUploadProgressPercentDoneKey";
inline constexpr const char* QAgentUploadProgressTimeLeftKey = "QAgentUploadProgressTimeLeftKey";
inline constexpr const char* QAgentUploadProgressSpaceLeftKey = "QAgentUploadProgressSpaceLeftKey";
inline constexpr const char* QAgentUploadDestinationPathKey = "QAgentUploadDestinationPathKey";
inline constexpr const char* QAgentUploadDestinationSizeKey = "QAgentUploadDestinationSizeKey";
inline constexpr const char* QAgentUploadDestinationThumbPathKey = "QAgentUploadDestinationThumbPathKey";
inline constexpr const char* QAgentUploadDestinationThumbSizeKey = "QAgentUploadDestinationThumbSizeKey";
inline constexpr const char* QAgentUploadScreenNoteIDKey = "QAgentUploadScreenNoteIDKey";
inline constexpr const char* QAgentUploadLogoIDKey = "QAgentUploadLogoIDKey";
namespace report {
inline constexpr const char* errorLocalizedDescription = "errorLocalizedDescription";
inline constexpr const char* errorCode = "errorCode";
} // namespace report

} // namespace qv
