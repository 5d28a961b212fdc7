#pragma once

#include <QString>

// A listening Unix stream socket, held as a plain descriptor so that its owner
// decides what an accept error means (Qt's local server gives up listening on
// the first one).
namespace qv {

class ListeningSocket
{
public:
    ListeningSocket() = default;
    ~ListeningSocket();

    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Binds a new socket at path (nothing may be there) and listens. False,
    // with the reason, when that fails.
    bool listen(const QString& path, QString* error);
    // Serves a listening socket made elsewhere (socket activation). False when
    // the descriptor is no listening Unix stream socket.
    bool adopt(int descriptor, QString* error);
    // Closes the descriptor; the socket file is left where it is.
    void close();

    bool isListening() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    // The path the socket is bound to; empty when it has none.
    QString path() const { return m_path; }
    // Whether the file at path() is still the one this socket was bound to (or
    // found at when adopted): false once it was removed or replaced.
    bool holdsItsFile() const;

    struct Accepted
    {
        int descriptor = -1; // a connected socket (close-on-exec, non-blocking), or -1
        int error = 0; // errno when descriptor is -1; 0 when none was pending
    };
    // Takes one pending connection without blocking.
    Accepted acceptOne() const;

private:
    void noteFile();

    int m_descriptor = -1;
    QString m_path;
    // The socket file's identity (device, inode) when it was bound or adopted.
    unsigned long long m_fileDevice = 0;
    unsigned long long m_fileInode = 0;
};

// Raises this process's soft limit on open descriptors to its hard limit, so
// that the app link's peers and the Agent's files share the most the system
// allows. The limit in force after the call.
long raiseDescriptorLimit();

} // namespace qv
