#pragma once

#include <QIcon>
#include <QString>

// Named images of the Agent's resources (":/images/NAME", SVG artwork), as
// icons that render sharp at any size. A missing name gives a null icon.
namespace qv {

QIcon menuImageNamed(const QString& name);
bool hasMenuImage(const QString& name);

} // namespace qv
