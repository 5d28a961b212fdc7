#pragma once

// The key texts of the upload records: content items, upload plan entries,
// uploadInfo, upload reports, progress records and the completion note. They
// are shared with the main app and must stay exactly as written; each
// constant is named after its text. They are views of Latin-1 text, which
// the records' QString keys are made from where they are used.
#include <QLatin1StringView>

namespace qv {

// Content item (from the main app, or rebuilt from a bookmark file). Its kind
// follows from the first of these it holds: bookmark (file), screen note ID,
// logo ID.
inline constexpr QLatin1StringView QAgentUploadSourceBookmarkKey {"QAgentUploadSourceBookmarkKey"};
inline constexpr QLatin1StringView QAgentUploadSourceScreenNoteIDKey {"QAgentUploadSourceScreenNoteIDKey"};
inline constexpr QLatin1StringView QAgentUploadSourceScreenNoteDataKey {
    "QAgentUploadSourceScreenNoteDataKey"};
inline constexpr QLatin1StringView QAgentUploadSourceScreenNoteThumbDataKey {
    "QAgentUploadSourceScreenNoteThumbDataKey"};
inline constexpr QLatin1StringView QAgentUploadSourceLogoIDKey {"QAgentUploadSourceLogoIDKey"};
inline constexpr QLatin1StringView QAgentUploadSourceLogoDataKey {"QAgentUploadSourceLogoDataKey"};
// A logo's source path on the main app's side; also the local path in reports.
inline constexpr QLatin1StringView QAgentUploadSourcePathKey {"QAgentUploadSourcePathKey"};

// Upload plan entry. In a namespace of their own, since such short names would
// clash with the locals of the code that reads them.
namespace plan {
inline constexpr QLatin1StringView fromPath {"fromPath"};
inline constexpr QLatin1StringView toPath {"toPath"};
inline constexpr QLatin1StringView thumbPath {"thumbPath"};
inline constexpr QLatin1StringView toThumbPath {"toThumbPath"};
inline constexpr QLatin1StringView uploadInfo {"uploadInfo"};
} // namespace plan

// uploadInfo: made at planning, filled in as the entry's parts arrive.
inline constexpr QLatin1StringView QAgentUploadInfoUploadKey {"QAgentUploadInfoUploadKey"};
inline constexpr QLatin1StringView QAgentUploadInfoFromPathKey {"QAgentUploadInfoFromPathKey"};
inline constexpr QLatin1StringView QAgentUploadInfoScreenNoteIDKey {"QAgentUploadInfoScreenNoteIDKey"};
inline constexpr QLatin1StringView QAgentUploadInfoLogoIDKey {"QAgentUploadInfoLogoIDKey"};
inline constexpr QLatin1StringView QAgentUploadInfoUploadedCountKey {"QAgentUploadInfoUploadedCountKey"};
inline constexpr QLatin1StringView QAgentUploadInfoFileSizeKey {"QAgentUploadInfoFileSizeKey"};
inline constexpr QLatin1StringView QAgentUploadInfoToPathKey {"QAgentUploadInfoToPathKey"};
inline constexpr QLatin1StringView QAgentUploadInfoThumbSizeKey {"QAgentUploadInfoThumbSizeKey"};
inline constexpr QLatin1StringView QAgentUploadInfoToThumbPathKey {"QAgentUploadInfoToThumbPathKey"};

// Upload reports, progress records and the completion note.
inline constexpr QLatin1StringView QAgentUploadUUIDKey {"QAgentUploadUUIDKey"};
inline constexpr QLatin1StringView QAgentUploadProgressPercentDoneKey {"QAgentUploadProgressPercentDoneKey"};
inline constexpr QLatin1StringView QAgentUploadProgressTimeLeftKey {"QAgentUploadProgressTimeLeftKey"};
inline constexpr QLatin1StringView QAgentUploadProgressSpaceLeftKey {"QAgentUploadProgressSpaceLeftKey"};
inline constexpr QLatin1StringView QAgentUploadDestinationPathKey {"QAgentUploadDestinationPathKey"};
inline constexpr QLatin1StringView QAgentUploadDestinationSizeKey {"QAgentUploadDestinationSizeKey"};
inline constexpr QLatin1StringView QAgentUploadDestinationThumbPathKey {
    "QAgentUploadDestinationThumbPathKey"};
inline constexpr QLatin1StringView QAgentUploadDestinationThumbSizeKey {
    "QAgentUploadDestinationThumbSizeKey"};
inline constexpr QLatin1StringView QAgentUploadScreenNoteIDKey {"QAgentUploadScreenNoteIDKey"};
inline constexpr QLatin1StringView QAgentUploadLogoIDKey {"QAgentUploadLogoIDKey"};
namespace report {
inline constexpr QLatin1StringView errorLocalizedDescription {"errorLocalizedDescription"};
inline constexpr QLatin1StringView errorCode {"errorCode"};
} // namespace report

} // namespace qv
