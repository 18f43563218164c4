#include "NightServer.hpp"

#include "Log.hpp"

#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvane {

namespace {

// Out of descriptors: wait for connections to close, or this long (seconds), then accept again.
constexpr double resumeAcceptingAfter = 0.25;
// Connections taken per wake-up, so that a flood cannot keep the event loop from its other work.
constexpr int acceptsPerWakeUp = 64;
constexpr int eventsPerWakeUp = 64;

double seconds(std::chrono::milliseconds delay) {
    return std::chrono::duration<double>(delay).count();
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::size_t errorIndex(int status) {
    switch (status) {
    case 400:
        return 0;
    case 403:
        return 1;
    case 404:
        return 2;
    case 405:
        return 3;
    default:
        return 4;
    }
}

} // namespace

NightServer::NightServer(RunLoop& loop, std::function<NightState()> state, Timing timing)
    : loop_(loop), state_(std::move(state)), timing_(timing) {
    int statuses[] = {400, 403, 404, 405, 431};
    for (int status : statuses)
        errorReplies_[errorIndex(status)] = NightAPI::answer(status, 0, false);
}

NightServer::~NightServer() {
    // The watches go before their descriptors are closed (and may be reused).
    dispatching_.reset();
    listening_.reset();
    for (Connection& connection : waiting_)
        ::close(connection.fd);
    if (listener_ >= 0) ::close(listener_);
    if (poller_ >= 0) ::close(poller_);
}

void NightServer::start() {
    if (listener_ >= 0) return;
    if (poller_ < 0) {
        poller_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (poller_ < 0) {
            retryLater();
            return;
        }
        dispatching_ = loop_.watch(poller_, [this] { dispatch(); });
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        retryLater();
        return;
    }
    // Only the IPv4 loopback address: never ::1 or another interface. Address reuse lets a
    // restart take the port while old connections linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(timing_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system's largest backlog, so that a connect flood does not drop a good client's SYN.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            Log::say("port " + std::to_string(timing_.port) + " is busy; retrying");
        retryLater();
        return;
    }
    // Woken only once a connection's first bytes are in: a request is then read and answered
    // in the callback that accepted it. A client that stays silent is handed over after a
    // second and its deadline runs from there.
    int deferSeconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    listener_ = fd;
    retry_.reset();
    // The listener has a watch of its own, so a wake-up for new connections costs no
    // epoll_wait on the set.
    resumeAccepting();
}

void NightServer::retryLater() {
    retry_ =
        loop_.after(seconds(std::chrono::milliseconds(timing_.retryDelayMs)), [this] { start(); });
}

void NightServer::closeListener() {
    listening_.reset();
    resume_.reset();
    ::close(listener_);
    listener_ = -1;
}

void NightServer::dispatch() {
    epoll_event events[eventsPerWakeUp];
    int count = ::epoll_wait(poller_, events, eventsPerWakeUp, 0);
    // A descriptor appears at most once per batch, and handling one event never frees the
    // record of another, so each record named here is still alive when its turn comes.
    for (int i = 0; i < count; ++i)
        receive(*static_cast<Connection*>(events[i].data.ptr));
}

void NightServer::acceptPending() {
    for (int i = 0; i < acceptsPerWakeUp && listening_; ++i) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            ++refusedAccepts_;
            pauseAccepting();
            return;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
            closeListener(); // the listener itself has failed
            retryLater();
            return;
        default:
            break; // this connection failed (aborted, reset, interrupted): take the next
        }
    }
}

void NightServer::serve(int fd) {
    // Most requests have arrived by the time their connection is accepted: answer at once.
    char chunk[NightAPI::maxRequestBytes];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
        std::string_view received(chunk, size_t(n));
        if (!answer(fd, received))
            wait(fd, received, false);
        else if (size_t(n) == sizeof chunk)
            wait(fd, {}, true); // more may be unread: drain it so the answer is not reset away
        else
            ::close(fd);
        return;
    }
    if (n < 0 && wouldBlock(errno))
        wait(fd, {}, false);
    else
        ::close(fd); // closed or failed before a byte arrived
}

bool NightServer::answer(int fd, std::string_view received) {
    NightState night = state_(); // consulted afresh on every read
    std::optional<int> status = NightAPI::status(received);
    if (!status) return false;
    const std::string& reply =
        *status == 200 ? stateReply(night) : errorReplies_[errorIndex(*status)];
    // A new socket's send buffer holds an answer this small whole; failures are ignored, the
    // connection ends either way.
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

void NightServer::wait(int fd, std::string_view received, bool answered) {
    Connection& connection = waiting_.emplace_back();
    connection.fd = fd;
    connection.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.deadlineMs);
    connection.buffer.assign(received);
    connection.answered = answered;
    connection.self = std::prev(waiting_.end());
    if (answered) ::shutdown(fd, SHUT_WR);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &connection;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &event) != 0) {
        finish(connection);
        return;
    }
    // Armed for the oldest connection; expire re-arms it for the next. It is never stopped when
    // the last connection goes: one idle wake-up costs less than re-arming for every connection.
    if (!deadline_) armDeadline(std::chrono::milliseconds(timing_.deadlineMs));
}

void NightServer::receive(Connection& connection) {
    char chunk[NightAPI::maxRequestBytes];
    ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) {
        // End of stream (before a complete header block, or after the answer) or an error.
        finish(connection);
        return;
    }
    if (connection.answered) return; // draining after the answer
    connection.buffer.append(chunk, size_t(n));
    if (!answer(connection.fd, connection.buffer)) return;
    if (size_t(n) < sizeof chunk) {
        finish(connection);
        return;
    }
    connection.answered = true;
    connection.buffer = std::string();
    ::shutdown(connection.fd, SHUT_WR);
}

void NightServer::finish(Connection& connection) {
    ::close(connection.fd); // also leaves the epoll set
    waiting_.erase(connection.self);
    // A descriptor is free again: accept at once rather than at the end of the pause.
    if (!listening_ && listener_ >= 0) resumeAccepting();
}

void NightServer::expire() {
    deadline_.reset(); // spent: the next connection that waits arms it again
    auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now)
        finish(waiting_.front());
    if (waiting_.empty()) return;
    // Rounded up: a timer that fired a little early is simply armed again.
    armDeadline(std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - now));
}

void NightServer::armDeadline(std::chrono::milliseconds delay) {
    deadline_ = loop_.after(seconds(delay), [this] { expire(); });
}

void NightServer::pauseAccepting() {
    listening_.reset();
    resume_ = loop_.after(resumeAcceptingAfter, [this] { resumeAccepting(); });
}

void NightServer::resumeAccepting() {
    resume_.reset();
    if (listening_ || listener_ < 0) return;
    listening_ = loop_.watch(listener_, [this] { acceptPending(); });
}

const std::string& NightServer::stateReply(NightState night) {
    if (!stateReplied_ ||
        std::bit_cast<std::uint64_t>(night.level) !=
            std::bit_cast<std::uint64_t>(repliedState_.level) ||
        night.paused != repliedState_.paused) {
        stateReply_ = NightAPI::answer(200, night.level, night.paused);
        repliedState_ = night;
        stateReplied_ = true;
    }
    return stateReply_;
}

} // namespace zelvane
