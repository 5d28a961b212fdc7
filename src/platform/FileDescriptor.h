#pragma once

#include "foundation/FileDescriptor.h"

#include <QByteArray>

#include <optional>

namespace qv {

// Writes all of `bytes`, at `offset` when given (the file position is then
// left alone), else at the file position. Interrupted writes go on; a write
// that takes nothing counts as a full disk. On failure `*error` is the errno.
bool writeWhole(int fd, const QByteArray& bytes, int* error, std::optional<qint64> offset = std::nullopt);

// Appends to `into` what a non-blocking socket or pipe holds now, without
// waiting for more, up to `most` bytes. The count taken; -1 on an error other
// than nothing being there (the errno in `*error`).
qint64 readWaiting(int fd, QByteArray* into, qint64 most, int* error);

} // namespace qv
