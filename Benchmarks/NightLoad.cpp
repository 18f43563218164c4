// The load generator of Benchmarks/night-server-load: a new connection for every request, as a
// polling browser makes them, to a server on 127.0.0.1 only. Every mode is bounded in time.
//
//   NightLoad load PORT CLIENTS SECONDS
//       CLIENTS request loops for SECONDS; prints the answers of every second and a summary line
//       "answers=N seconds=S rate=R worst=W errors=E" (worst: the slowest one-second window).
//   NightLoad idle PORT COUNT SECONDS
//       opens COUNT connections that send nothing, prints "open=COUNT" once they are all
//       established, and holds them for SECONDS (or until killed).
//   NightLoad recovery PORT CLIENTS SECONDS
//       a burst of CLIENTS request loops for SECONDS, then one good request on a new connection:
//       prints "recovery_ms=T" from the end of the burst to that request's complete answer.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The request asks for a close because the readers below take the end of the stream as the end of
// the answer.
constexpr std::string_view request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:38471\r\n"
                                     "Connection: close\r\n\r\n";
constexpr std::string_view answerStart = "HTTP/1.1 200 OK\r\n";

sockaddr_in serverAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One thread's request loops, each on its own connection at a time.
struct Loops {
    int port = 0;
    int count = 0;
    Clock::time_point start, end;
    // Answers by whole second since start; run() sizes it, so it is empty until then.
    std::vector<long> perSecond;
    long errors = 0;

    // One connection's progress: while sent is false the slot waits for its connect to finish,
    // afterwards it collects the answer.
    struct Slot {
        int fd = -1;
        bool sent = false;
        std::size_t received = 0;
        char head[32];
    };

    // Starts a connection and returns without waiting for it: a non-blocking connect normally
    // reports EINPROGRESS, and epoll signals writability once it has succeeded or failed. Each
    // failed attempt counts as an error and is tried again.
    void open(int poller, Slot& slot) {
        for (;;) {
            // This forgets the old descriptor without closing it, so the caller must have closed
            // it first.
            slot = Slot{};
            slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (slot.fd < 0) {
                ++errors;
                // A short pause keeps the thread from spinning while no descriptor can be had.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            sockaddr_in address = serverAddress(port);
            if (::connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ++errors;
                ::close(slot.fd);
                continue;
            }
            epoll_event event{};
            event.events = EPOLLOUT;
            // Epoll hands this pointer back with the event, so the slots must not move in memory
            // while they are registered.
            event.data.ptr = &slot;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, slot.fd, &event);
            return;
        }
    }

    void counted(Clock::time_point now) {
        // The cast drops the fraction: an answer 2.7 seconds after the start counts in
        // perSecond[2].
        auto second =
            std::size_t(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (second < perSecond.size()) ++perSecond[second];
    }

    void run() {
        int poller = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> slots(static_cast<std::size_t>(count));
        // One entry more than the whole seconds: a run of 10 seconds gets 11, and the last takes
        // answers completed just after the end, which drive() leaves out of its totals.
        perSecond.assign(
            std::size_t(std::chrono::duration_cast<std::chrono::seconds>(end - start).count() + 1),
            0);
        for (Slot& slot : slots)
            open(poller, slot);
        epoll_event events[256];
        for (;;) {
            Clock::time_point now = Clock::now();
            if (now >= end) break;
            // The wait ends after 50 ms even without events, so that a silent server cannot keep
            // the loop from seeing that its time is up.
            int n = ::epoll_wait(poller, events, 256, 50);
            for (int i = 0; i < n; ++i) {
                Slot& slot = *static_cast<Slot*>(events[i].data.ptr);
                if (!slot.sent) {
                    // The first event only says that the connect is over; SO_ERROR tells whether
                    // it worked.
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    // The request goes out in one call, and a partial send counts as a failure.
                    // MSG_NOSIGNAL turns a broken connection into an error return instead of a
                    // SIGPIPE that would end the process.
                    bool sent = error == 0 && ::send(slot.fd, request.data(), request.size(),
                                                     MSG_NOSIGNAL) == ssize_t(request.size());
                    if (!sent) {
                        ++errors;
                        ::close(slot.fd);
                        open(poller, slot);
                        continue;
                    }
                    slot.sent = true;
                    // From here on the slot waits for input only. An idle socket stays writable,
                    // so keeping EPOLLOUT would wake the level-triggered poller again and again.
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.ptr = &slot;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, slot.fd, &event);
                    continue;
                }
                char buffer[4096];
                ssize_t got;
                while ((got = ::recv(slot.fd, buffer, sizeof buffer, 0)) > 0) {
                    std::size_t keep = std::min(sizeof slot.head - slot.received, std::size_t(got));
                    std::memcpy(slot.head + slot.received, buffer, keep);
                    slot.received += std::size_t(got);
                }
                // Nothing more to read for now: the slot stays registered and goes on with its
                // next event.
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // An answer counts only when the server has closed the stream and it began with
                // the 200 status line; a reset, another status or an early close is an error.
                bool good = got == 0 && slot.received >= answerStart.size() &&
                            std::string_view(slot.head, answerStart.size()) == answerStart;
                if (good)
                    counted(Clock::now());
                else
                    ++errors;
                ::close(slot.fd);
                // Good or bad, the slot starts over at once, which keeps the number of loops
                // constant. The new connection's events come with a later epoll_wait, so the rest
                // of this batch is unaffected.
                open(poller, slot);
            }
        }
        // Requests still under way at the end are dropped and count neither as answers nor as
        // errors.
        for (Slot& slot : slots)
            if (slot.fd >= 0) ::close(slot.fd);
        ::close(poller);
    }
};

// Runs clients request loops over up to four threads until the time is up; answers per second.
std::vector<long> drive(int port, int clients, int seconds, long& errors) {
    // Never more threads than clients, so each thread has at least one loop to run.
    int threads = std::min(clients, 4);
    std::vector<Loops> loops(static_cast<std::size_t>(threads));
    // All threads share one start, so that their per-second counts line up and can be added.
    Clock::time_point start = Clock::now(), end = start + std::chrono::seconds(seconds);
    for (int t = 0; t < threads; ++t) {
        Loops& l = loops[std::size_t(t)];
        l.port = port;
        // The remainder goes to the first threads: 10 clients over 4 threads become 3, 3, 2 and 2.
        l.count = clients / threads + (t < clients % threads ? 1 : 0);
        l.start = start;
        l.end = end;
    }
    std::vector<std::thread> running;
    // Each thread works on its own element by reference, so the vector must keep its size until
    // the joins below; the counts are read only after them.
    for (Loops& l : loops)
        running.emplace_back([&l] { l.run(); });
    for (std::thread& t : running)
        t.join();
    std::vector<long> total(std::size_t(seconds), 0);
    errors = 0;
    for (Loops& l : loops) {
        errors += l.errors;
        for (std::size_t s = 0; s < total.size(); ++s)
            total[s] += l.perSecond[s];
    }
    return total;
}

// One request, waited for at most ten seconds; true when it was answered.
bool oneRequest(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Blocking calls with a limit, which on Linux covers the connect too through SO_SNDTIMEO.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address = serverAddress(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string received;
    char buffer[4096];
    ssize_t got;
    // Reads until the server closes or a call fails; after a failed connect or send it is skipped
    // and received stays empty.
    while (ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, std::size_t(got));
    ::close(fd);
    // Searching backwards from position 0 can match only there, which makes this a prefix test; an
    // empty answer gives false.
    return received.rfind(answerStart, 0) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: NightLoad load|idle|recovery PORT N SECONDS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return usage();
    std::string mode = argv[1];
    // atoi gives 0 for text that is no number, so the range check below turns that away as well.
    int port = std::atoi(argv[2]), n = std::atoi(argv[3]), seconds = std::atoi(argv[4]);
    if (port <= 0 || n <= 0 || seconds <= 0 || seconds > 600) return usage();

    if (mode == "load") {
        long errors = 0;
        std::vector<long> counts = drive(port, n, seconds, errors);
        // Starts from the first second, since a minimum that started from 0 would stay 0.
        long total = 0, worst = counts.empty() ? 0 : counts[0];
        for (long c : counts) {
            std::printf("second %ld\n", c);
            total += c;
            worst = std::min(worst, c);
        }
        std::printf("answers=%ld seconds=%d rate=%.0f worst=%ld errors=%ld\n", total, seconds,
                    double(total) / seconds, worst, errors);
        return 0;
    }
    if (mode == "idle") {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = serverAddress(port);
            // One failed connection ends the run with status 1, so the "open=" line appears only
            // when all n are established.
            if (fd < 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                std::perror("NightLoad idle");
                return 1;
            }
            fds.push_back(fd);
        }
        std::printf("open=%d\n", n);
        // Into a pipe stdout is buffered in full, and a script waiting for this line would
        // otherwise see it only after the hold.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return 0;
    }
    if (mode == "recovery") {
        long errors = 0;
        // Only the load matters here, so the counts are ignored. When drive() returns, its threads
        // are joined and their connections closed, and the clock starts from there.
        drive(port, n, seconds, errors);
        Clock::time_point burstEnd = Clock::now();
        bool answered = oneRequest(port);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - burstEnd).count();
        std::printf("recovery_ms=%.1f answered=%s\n", ms, answered ? "yes" : "no");
        return answered ? 0 : 1;
    }
    return usage();
}
