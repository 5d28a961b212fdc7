#include "foundation/Uuid.h"

#include <QUuid>

namespace qv {

QString newUuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace qv
