/*
 * Answers a second start of the program over a local socket. listen() opens the socket, new
 * connections go through serve(), and a matching line runs the Activate callback before a
 * one-character reply is sent and the connection closed. All of it is driven by signals, so an
 * event loop has to be running.
 */
#include "host/activation_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "host/instance_guard.h"

namespace velmora::host {
namespace {

constexpr qint64 kMaxRequest = 128;

// The uid comes from the kernel, not from anything the client sends. A failed lookup counts as a
// different user.
bool peerIsThisUser(QLocalSocket* socket) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           cred.uid == ::geteuid();
}

}  // namespace

ActivationServer::ActivationServer(std::string socketPath, std::uint64_t profileHash, Activate activate)
    : path_(std::move(socketPath)), hash_(profileHash), activate_(std::move(activate)) {}

ActivationServer::~ActivationServer() {
    if (server_) {
        server_->close();
    }
}

bool ActivationServer::listen() {
    server_ = std::make_unique<QLocalServer>();
    // Has to precede listen(), which applies the option to the socket it creates.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by a crashed run would make listen() fail.
    QLocalServer::removeServer(QString::fromStdString(path_));
    if (!server_->listen(QString::fromStdString(path_))) {
        return false;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { serve(); });
    return true;
}

void ActivationServer::serve() {
    while (QLocalSocket* raw = server_->nextPendingConnection()) {
        QPointer<QLocalSocket> socket(raw);
        QObject::connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
        if (!peerIsThisUser(raw)) {
            raw->disconnectFromServer();
            continue;
        }
        // A request that does not arrive promptly is dropped.
        QTimer::singleShot(3000, raw, [socket] {
            if (socket) {
                socket->abort();
            }
        });
        QObject::connect(raw, &QLocalSocket::readyRead, raw, [this, socket] {
            if (!socket) {
                return;
            }
            // A line may arrive in pieces: wait for its newline, but give up once more than 128
            // bytes are pending without one.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest) {
                    socket->abort();
                }
                return;
            }
            QByteArray line = socket->readLine(kMaxRequest).trimmed();
            QByteArray expected = QByteArray(kActivationMessage) + " " + QByteArray::number(hash_);
            // Evaluated left to right, so a wrong message or profile hash never runs the callback.
            bool ok = line == expected && activate_ && activate_();
            socket->write(ok ? "1" : "0");
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

}  // namespace velmora::host
