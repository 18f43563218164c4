#include "EventLoop.hpp"
#include "EventLoopPump.hpp"
#include "LoopbackClient.hpp"
#include "NightServer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <vector>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:38471\r\n\r\n";
const std::string stateAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 30\r\nCache-Control: no-store\r\n"
                                "Connection: close\r\n\r\n{\"level\":1.500,\"paused\":false}";

class NightServerTest : public ::testing::Test {
  protected:
    EventLoop loop;
    std::uint16_t port = freePort();
    int stateCalls = 0;
    NightServer server{loop,
                       [this] {
                           ++stateCalls;
                           return NightState{1.5, false};
                       },
                       {port, 200, 1000}};

    void SetUp() override {
        server.start();
        ASSERT_TRUE(server.isListening());
    }
    // Waits until the server closes the connection; false if it never does.
    bool closedByServer(LoopbackClient& client, int timeoutMs = 30000) {
        return pumpUntil(
            loop, [&] { return client.poll(); }, timeoutMs);
    }
};

int openDescriptors() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})) - 1;
}

// Raises the soft descriptor limit for the scope, for tests that hold many connections.
class MoreDescriptors {
  public:
    explicit MoreDescriptors(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = std::max(saved_.rlim_cur, std::min(wanted, saved_.rlim_max));
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// The backlog of the socket listening on 127.0.0.1:port as the kernel reports it (sock_diag),
// or -1 when there is none.
int listenBacklog(std::uint16_t port) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    int backlog = -1;
    bool done = ::send(fd, &message, sizeof message, 0) != ssize_t(sizeof message);
    alignas(nlmsghdr) char buffer[32768];
    while (!done) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        int left = int(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            // For a listener the send-queue field holds the backlog.
            if (ntohs(socket->id.idiag_sport) == port) backlog = int(socket->idiag_wqueue);
        }
    }
    ::close(fd);
    return backlog;
}

} // namespace

TEST_F(NightServerTest, AnswersARequestInPiecesOnceComplete) {
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(request.substr(0, 10));
    runPast(loop, 0.05);
    client.send(request.substr(10, 20));
    runPast(loop, 0.05);
    // However much of this the server has read by now, an incomplete request has no answer.
    EXPECT_FALSE(client.poll());
    EXPECT_EQ(client.received(), "");
    client.send(request.substr(30));
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received(), stateAnswer);
}

TEST_F(NightServerTest, SilentClientIsCutAtTheDeadline) {
    auto connected = std::chrono::steady_clock::now();
    LoopbackClient client(port);
    // The kernel may hold a silent connection back for a second before handing it over.
    ASSERT_TRUE(closedByServer(client));
    // Not before the deadline of one second (a slow machine only makes this later).
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(1000));
    EXPECT_EQ(client.received(), "");
}

TEST_F(NightServerTest, HalfCloseAfterAFullRequestIsStillAnswered) {
    LoopbackClient client(port);
    client.send(request);
    client.shutdownWrite();
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received(), stateAnswer);
}

TEST_F(NightServerTest, HalfCloseAfterHalfARequestGetsNoAnswer) {
    // A deadline far beyond the wait: the close can only come from the half-close.
    std::uint16_t patientPort = freePort();
    NightServer patient(loop, [] { return NightState{1.5, false}; }, {patientPort, 200, 600'000});
    patient.start();
    ASSERT_TRUE(patient.isListening());
    LoopbackClient client(patientPort);
    client.send(request.substr(0, 20));
    client.shutdownWrite();
    ASSERT_TRUE(closedByServer(client, 30000));
    EXPECT_EQ(client.received(), "");
}

TEST_F(NightServerTest, OversizedHeaderGets431AndTheConnectionEnds) {
    LoopbackClient client(port);
    client.send(std::string(20000, 'a'));
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received().substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
}

TEST_F(NightServerTest, ListensOnIPv4LoopbackOnlyAndStartTwiceIsHarmless) {
    server.start();
    EXPECT_TRUE(server.isListening());
    EXPECT_FALSE(ipv6LoopbackAccepts(port));
    LoopbackClient client(port);
    client.send(request);
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received(), stateAnswer);
}

TEST_F(NightServerTest, ManyClientsAtOnce) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 50; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(port));
    for (auto& client : clients)
        client->send(request);
    ASSERT_TRUE(pumpUntil(loop, [&] {
        for (auto& client : clients)
            if (!client->poll()) return false;
        return true;
    }));
    for (auto& client : clients)
        EXPECT_EQ(client->received(), stateAnswer);
}

TEST(NightServerRetry, PortHeldElsewhereIsRetriedWithOneLineUntilFree) {
    std::uint16_t port = freePort();
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    ::testing::internal::CaptureStderr();
    EventLoop loop;
    NightServer server(loop, [] { return NightState{}; }, {port, 100, 1000});
    server.start();
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(runPast(loop, 0.25)); // two more attempts fail
    EXPECT_FALSE(server.isListening());
    ::close(blocker);
    EXPECT_TRUE(pumpUntil(loop, [&] { return server.isListening(); }));
    // One line for the first failure, none for the retries.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: port " + std::to_string(port) + " is busy; retrying\n");

    LoopbackClient client(port);
    client.send(request);
    ASSERT_TRUE(pumpUntil(loop, [&] { return client.poll(); }));
    EXPECT_NE(client.received().find("{\"level\":0.000,\"paused\":false}"), std::string::npos);
}

TEST(NightServerFlood, RunningOutOfDescriptorsRecoversWhenConnectionsClose) {
    std::uint16_t port = freePort();
    EventLoop loop;
    // sd-event makes its timer descriptor with the first timer. In the program the engine's
    // tick comes first; so here, or the server's pause could not be timed once descriptors are out.
    Handle tick = loop.repeat(10, 1, [] {});
    NightServer server(loop, [] { return NightState{1.5, false}; }, {port, 100, 2000});
    server.start();
    ASSERT_TRUE(server.isListening());

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = openDescriptors() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Clients and server share this process's descriptors: the clients take them all, so
    // the server's accept fails.
    std::vector<std::unique_ptr<LoopbackClient>> flood;
    for (int i = 0; i < 32; ++i) {
        auto client = std::make_unique<LoopbackClient>(port);
        if (!client->connected()) break;
        flood.push_back(std::move(client));
    }
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return server.refusedAccepts() > 0; }, 20000));
    // While descriptors are out the listener is not watched: a server that kept watching it
    // would be refused again on every turn of the event loop.
    for (int i = 0; i < 2000; ++i)
        loop.runOnce(0);
    EXPECT_LT(server.refusedAccepts(), 100u);
    flood.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    LoopbackClient client(port);
    client.send(request);
    ASSERT_TRUE(pumpUntil(loop, [&] { return client.poll(); }));
    EXPECT_EQ(client.received(), stateAnswer);
}

TEST_F(NightServerTest, ListensWithTheSystemsLargestBacklog) {
    int systemMaximum = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> systemMaximum;
    EXPECT_EQ(listenBacklog(port), std::min(SOMAXCONN, systemMaximum));
}

// A burst of a thousand connections of one kind, then one good client: it is answered, and
// every connection of the burst is closed afterwards, by its end of stream or at the deadline
// (silent ones reach the server only after the kernel's second of holding them back).
TEST(NightServerBurst, AGoodClientIsAnsweredAfterABurstAndEveryConnectionEnds) {
    struct Case {
        const char* name;
        std::string sends;
        bool clientLeaves; // closes its end right after sending
    } cases[] = {
        {"silent", "", false},
        {"half a request", request.substr(0, 20), false},
        {"whole request, then gone", request, true},
        {"half a request, then gone", request.substr(0, 20), true},
        {"a connection that only closes", "", true},
    };
    constexpr int burst = 1000;
    MoreDescriptors descriptors(4 * burst);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = freePort();
        EventLoop loop;
        NightServer server(loop, [] { return NightState{1.5, false}; }, {port, 100, 1000});
        server.start();
        ASSERT_TRUE(server.isListening());
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < burst; ++i) {
            auto client = std::make_unique<LoopbackClient>(port);
            ASSERT_TRUE(client->connected());
            if (!c.sends.empty()) client->send(c.sends);
            if (c.clientLeaves)
                client.reset();
            else
                clients.push_back(std::move(client));
        }
        LoopbackClient good(port);
        good.send(request);
        ASSERT_TRUE(pumpUntil(
            loop, [&] { return good.poll(); }, 20000));
        EXPECT_EQ(good.received(), stateAnswer);
        ASSERT_TRUE(pumpUntil(
            loop,
            [&] {
                for (auto& client : clients)
                    if (!client->poll()) return false;
                return server.openConnections() == 0;
            },
            20000));
        for (auto& client : clients)
            EXPECT_EQ(client->received(), "");
    }
}

TEST(NightServerEnd, DestroyingTheServerClosesEveryOpenConnection) {
    std::uint16_t port = freePort();
    EventLoop loop;
    auto server = std::make_unique<NightServer>(
        loop, [] { return NightState{}; }, NightServerTiming{port, 100, 60000});
    server->start();
    ASSERT_TRUE(server->isListening());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(port));
    clients.back()->send(request.substr(0, 20));
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return server->openConnections() == clients.size(); }, 20000));
    server.reset();
    for (auto& client : clients)
        EXPECT_TRUE(client->poll());
    EXPECT_FALSE(ipv6LoopbackAccepts(port));
    LoopbackClient late(port);
    EXPECT_TRUE(late.poll()); // refused: nothing listens any more
}
