#pragma once

#include "upload/storage/SignatureV4.h"

#include <QByteArray>
#include <QString>

namespace qv::storage {

// The query naming one multipart upload, as its parts, its listing and its
// complete carry it.
inline QByteArray uploadIdQuery(const QString& uploadId)
{
    return "uploadId=" + encodeQueryComponent(uploadId);
}

} // namespace qv::storage
