#pragma once

#include "Engine.hpp"
#include "NightAPI.hpp"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace zelvane {

// The port, the retry delay after a failure to listen and the deadline of a connection.
struct NightServerTiming {
    std::uint16_t port = NightAPI::port;
    int retryDelayMs = 30'000;
    int deadlineMs = 5'000;
};

// The loopback listener for the browser extension: 127.0.0.1 only, one answer per connection,
// a hard deadline per connection, and a silent retry for as long as the port cannot be had.
class NightServer : public QObject {
  public:
    using Timing = NightServerTiming;

    explicit NightServer(std::function<NightState()> state, Timing timing = Timing{});
    ~NightServer() override;

    // Listens unless a listener exists; on failure tries again after the retry delay.
    void start();
    bool isListening() const { return listener_ && listener_->isListening(); }

  private:
    void retryLater();
    void acceptFailed(QTcpServer* listener, QAbstractSocket::SocketError error);
    void acceptPending();
    void serve(QTcpSocket* connection);

    std::function<NightState()> state_;
    Timing timing_;
    std::unique_ptr<QTcpServer> listener_;
};

} // namespace zelvane
