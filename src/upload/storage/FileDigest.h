#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <optional>

namespace qv::storage {

// Hex SHA-256 of `length` bytes of a file from `offset` (-1: to the end),
// read in pieces of 1 MiB so that memory does not grow with the file. Stops
// early (and gives nothing) once *stop becomes true. On a read error gives
// nothing and says why in *error. Blocking: run it on a worker thread.
std::optional<QByteArray> sha256HexOfFile(const QString& path, qint64 offset, qint64 length,
    const std::atomic<bool>* stop = nullptr, QString* error = nullptr);

} // namespace qv::storage
