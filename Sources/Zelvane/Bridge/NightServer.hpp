#pragma once

#include "NightAPI.hpp"
#include "RunLoop.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace zelvane {

// The port, the retry delay after a failure to listen and the deadline of a connection.
struct NightServerTiming {
    std::uint16_t port = NightAPI::port;
    int retryDelayMs = 30'000;
    int deadlineMs = 5'000;
};

// The loopback listener for the browser extension: 127.0.0.1 only, one answer per connection,
// a hard deadline per connection, and a retry for as long as the port cannot be had.
//
// Built for bursts: every connection waiting for the rest of its request sits in one epoll set
// behind one watch (the listener has another), a request that arrived whole is read and answered
// in the callback that accepted it, and the deadlines (the same for every connection) are kept
// in arrival order under one timer, so each connection costs the same however many are open.
// Its watches and timers are handles of `loop`, which outlives the server.
class NightServer {
  public:
    using Timing = NightServerTiming;

    NightServer(RunLoop& loop, std::function<NightState()> state, Timing timing = Timing{});
    // Closes the listener and every open connection.
    ~NightServer();
    NightServer(const NightServer&) = delete;
    NightServer& operator=(const NightServer&) = delete;

    // Listens unless a listener exists; on failure tries again after the retry delay.
    void start();
    bool isListening() const { return listener_ >= 0; }

    // Connections accepted and not yet closed.
    std::size_t openConnections() const { return waiting_.size(); }
    // Accepts refused for want of descriptors since creation; while that lasts the listener is
    // not watched, so this grows slowly rather than spinning.
    std::size_t refusedAccepts() const { return refusedAccepts_; }

  private:
    // A connection whose request has not arrived whole, or that is draining after its answer.
    struct Connection {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        std::string buffer;
        bool answered = false;
        std::list<Connection>::iterator self;
    };

    void retryLater();
    void closeListener();
    void dispatch();
    void acceptPending();
    void serve(int fd);
    void receive(Connection& connection);
    // Answers bytes received so far when they decide an answer; true if it did.
    bool answer(int fd, std::string_view received);
    void wait(int fd, std::string_view received, bool answered);
    void finish(Connection& connection);
    void expire();
    void armDeadline(std::chrono::milliseconds delay);
    void pauseAccepting();
    void resumeAccepting();
    const std::string& stateReply(NightState night);

    RunLoop& loop_;
    std::function<NightState()> state_;
    Timing timing_;
    int listener_ = -1;
    int poller_ = -1;
    // Oldest first: the deadline is the same length for all, so the front expires first.
    std::list<Connection> waiting_;
    std::size_t refusedAccepts_ = 0;
    // The answers, made once: the errors at creation, the state's whenever the state changes.
    std::array<std::string, 5> errorReplies_;
    std::string stateReply_;
    NightState repliedState_;
    bool stateReplied_ = false;
    Handle dispatching_; // the epoll set's watch
    Handle listening_;   // the listener's watch; absent while accepting is paused
    Handle deadline_;    // armed for the oldest connection while one may wait
    Handle retry_;
    Handle resume_;
};

} // namespace zelvane
