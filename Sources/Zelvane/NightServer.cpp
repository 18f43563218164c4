#include "NightServer.hpp"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace zelvane {

namespace {

// Out of descriptors: wait for connections to close, then accept again.
constexpr int resumeAcceptingMs = 250;

} // namespace

NightServer::NightServer(std::function<NightState()> state, Timing timing)
    : state_(std::move(state)), timing_(timing) {}

NightServer::~NightServer() = default;

void NightServer::start() {
    if (listener_) return;
    auto listener = std::make_unique<QTcpServer>();
    // Only the IPv4 loopback address: never ::1 or another interface. Qt sets address
    // reuse on listening sockets.
    if (!listener->listen(QHostAddress(QHostAddress::LocalHost), timing_.port)) {
        retryLater();
        return;
    }
    QTcpServer* raw = listener.get();
    connect(raw, &QTcpServer::newConnection, this, &NightServer::acceptPending);
    connect(raw, &QTcpServer::acceptError, this,
            [this, raw](QAbstractSocket::SocketError error) { acceptFailed(raw, error); });
    listener_ = std::move(listener);
}

void NightServer::retryLater() {
    QTimer::singleShot(timing_.retryDelayMs, this, &NightServer::start);
}

void NightServer::acceptFailed(QTcpServer* listener, QAbstractSocket::SocketError error) {
    if (listener != listener_.get()) return; // a listener that is no longer ours
    if (error == QAbstractSocket::SocketResourceError) {
        // Qt has paused accepting; pick up again once descriptors may be free, without spinning.
        QTimer::singleShot(resumeAcceptingMs, listener,
                           [listener] { listener->resumeAccepting(); });
        return;
    }
    listener_.release()->deleteLater();
    retryLater();
}

void NightServer::acceptPending() {
    while (listener_ && listener_->hasPendingConnections())
        serve(listener_->nextPendingConnection());
}

void NightServer::serve(QTcpSocket* connection) {
    connection->setParent(this);
    // Qt buffers no more than one read's worth; the kernel holds the rest.
    connection->setReadBufferSize(qint64(NightAPI::maxRequestBytes));
    auto buffer = std::make_shared<std::string>();
    auto answered = std::make_shared<bool>(false);

    QTimer::singleShot(timing_.deadlineMs, connection, [connection] { connection->abort(); });
    QObject::connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    QObject::connect(connection, &QAbstractSocket::errorOccurred, connection,
                     [connection](QAbstractSocket::SocketError error) {
                         if (error != QAbstractSocket::RemoteHostClosedError) connection->abort();
                     });

    auto receive = [this, connection, buffer, answered] {
        char chunk[NightAPI::maxRequestBytes];
        while (!*answered) {
            qint64 n = connection->read(chunk, sizeof chunk);
            if (n <= 0) break;
            buffer->append(chunk, size_t(n));
            NightState night = state_(); // consulted afresh on every read
            if (auto reply = NightAPI::response(*buffer, night.level, night.paused)) {
                *answered = true;
                connection->write(reply->data(), qint64(reply->size()));
                connection->disconnectFromHost(); // after the answer has been sent
            }
        }
    };
    QObject::connect(connection, &QTcpSocket::readyRead, connection, receive);
    // The peer closed its side: the answer comes first if the request was complete.
    QObject::connect(connection, &QTcpSocket::readChannelFinished, connection,
                     [connection, answered, receive] {
                         receive();
                         if (!*answered) connection->abort();
                     });
    receive();
}

} // namespace zelvane
