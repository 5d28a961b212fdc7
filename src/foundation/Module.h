#pragma once

#include <QString>

namespace qv {

// One of the Agent's own loadable modules (a shared object in its module
// folder): parts with heavy libraries behind them (libcurl and its TLS
// libraries, libvips and its image libraries) that the Agent loads when it
// first needs them instead of at start-up. The folder is the installed one,
// found from the program's own place, or the build tree's.
class Module
{
public:
    // name: the file name without "lib" and ".so" ("quorvandel-http").
    explicit Module(const char* name);
    // Unloads it (what it made must be gone by then).
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads it on the first call; false, with the loader's words, when it cannot be.
    bool load(QString* error = nullptr);
    // A symbol of the loaded module; null when it has none or is not loaded.
    void* symbol(const char* name) const;

private:
    QString m_name;
    void* m_handle = nullptr;
    QString m_error;
};

} // namespace qv
