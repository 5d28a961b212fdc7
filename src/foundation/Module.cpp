#include "foundation/Module.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <dlfcn.h>

namespace qv {
namespace {

// Where the modules may be: beside an installed program (its path relative to
// the program's folder), then the build tree's module folder.
QStringList folders()
{
    QStringList found;
    if (QCoreApplication::instance()) {
        found << QCoreApplication::applicationDirPath() + QStringLiteral("/" QV_MODULE_DIR_FROM_PROGRAM);
    }
    found << QStringLiteral(QV_BUILD_MODULE_DIR);
    return found;
}

} // namespace

Module::Module(const char* name)
    : m_name(QLatin1String(name))
{ }

Module::~Module()
{
    if (m_handle) {
        ::dlclose(m_handle);
    }
}

bool Module::load(QString* error)
{
    if (!m_handle && m_error.isEmpty()) {
        const QString file = QStringLiteral("lib%1.so").arg(m_name);
        for (const QString& folder : folders()) {
            const QString path = folder + QLatin1Char('/') + file;
            if (!QFile::exists(path)) {
                continue;
            }
            m_handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
            if (!m_handle) {
                m_error = QString::fromLocal8Bit(::dlerror());
            }
            break;
        }
        if (!m_handle && m_error.isEmpty()) {
            m_error = QStringLiteral("%1 is in none of %2").arg(file, folders().join(QStringLiteral(", ")));
        }
    }
    if (error && !m_handle) {
        *error = m_error;
    }
    return m_handle != nullptr;
}

void* Module::symbol(const char* name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

} // namespace qv
