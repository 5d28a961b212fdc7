#pragma once

#include "upload/storage/S3Config.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace qv::storage {

// The path of a key: "/" and the key with every space as "+".
QString objectPath(const QString& key);

// The URL of a key under the configured bucket, percent-escaped where a URL
// path needs it (for version 4, every byte but A-Z a-z 0-9 - . _ ~ and "/",
// so that the path signed is the path sent); `query` is appended as it stands.
QUrl objectUrl(const S3Config& config, const QString& key, const QByteArray& query = {});

} // namespace qv::storage
