#pragma once

#include "applink/AgentProtocol.h"
#include "applink/AppProtocol.h"

#include <QString>

#include <functional>
#include <memory>

// What QAgent needs of the app link's transport, in the roles of a listener
// and of one accepted connection. The app link's server implements these (or
// adapts its own classes to them); QAgent is the listener's delegate.
//
// Everything here happens on the main thread: the server calls the delegate
// for each connection that passed its peer check, and delivers the
// connection's calls to the exported object in arrival order, starting only
// after shouldAcceptNewConnection() has returned.
namespace qv {

class AppLinkConnection
{
public:
    virtual ~AppLinkConnection() = default;

    // How the connection shows in a log line ("%@").
    virtual QString description() const = 0;
    // The object that receives the main app's calls.
    virtual void setExportedObject(AgentProtocol* agent) = 0;
    // Runs once when the connection closes or breaks, before the connection
    // object goes away. A peer that went away is such an invalidation.
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    // Starts delivering the peer's calls.
    virtual void resume() = 0;
    // The main app's proxy, valid while the connection lives. A call that
    // cannot be delivered is passed to the error handler and not repeated.
    virtual AppProtocol* remoteObjectProxy(std::function<void(const QString& error)> errorHandler) = 0;
    // How the proxy shows in a log line ("%@").
    virtual QString proxyDescription() const = 0;
};

class AppLinkListener;

class AppLinkListenerDelegate
{
public:
    virtual ~AppLinkListenerDelegate() = default;
    // Accept (true) or refuse the connection. On refusal the server closes it.
    virtual bool shouldAcceptNewConnection(AppLinkListener& listener, AppLinkConnection& connection) = 0;
};

class AppLinkListener
{
public:
    enum class ResumeResult {
        Listening,
        AlreadyServed, // another process serves the socket; it was left untouched
        Failed,
    };

    virtual ~AppLinkListener() = default;

    virtual QString description() const = 0;
    virtual void setDelegate(AppLinkListenerDelegate* delegate) = 0;
    // Starts listening; it then lives until the process ends.
    virtual ResumeResult resume(QString* error) = 0;
};

// Makes the listener for a service name ("com.quorvandel.Agent").
using AppLinkListenerFactory = std::function<std::unique_ptr<AppLinkListener>(const QString& serviceName)>;

} // namespace qv
