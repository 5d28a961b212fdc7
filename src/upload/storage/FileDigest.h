#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace qv::storage {

// Hex SHA-256 of `length` bytes of a file from `offset` (-1: to the end),
// read in pieces of 256 KiB so that memory does not grow with the file. Stops
// early (cancelled, -999) once *stop becomes true. A read error gives the
// file reading code 256 and says why. Blocking: run it on a worker thread.
Result<QByteArray> sha256HexOfFile(
    const QString& path, qint64 offset, qint64 length, const std::atomic<bool>* stop = nullptr);
// The same of an open file (read at its offsets, the descriptor not moved);
// `path` only names it in a failure.
Result<QByteArray> sha256HexOfDescriptor(
    int fd, const QString& path, qint64 offset, qint64 length, const std::atomic<bool>* stop = nullptr);

// The ETag the service gives an object stored from this open file: the quoted
// hex MD5 of its bytes for one PUT (partSize 0), or for a multipart upload in
// parts of partSize the MD5 of the parts' MD5s, "-" and their count.
// Blocking: run it on a worker thread.
Result<QByteArray> objectETagOfDescriptor(
    int fd, const QString& path, qint64 size, qint64 partSize, const std::atomic<bool>* stop = nullptr);

} // namespace qv::storage
