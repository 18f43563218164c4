/*
 * Runs the HTTP server behind GET /state inside the test process, with loopback clients that send
 * chosen bytes. The tests pump the Qt event loop with pumpFor or pumpUntil to let the server work,
 * so a wait without pumping would not do. A typical test sends, pumps until the server closes the
 * connection and then compares all that was received; this works because an answer ends with a
 * close.
 */
#include "LoopbackClient.hpp"
#include "NightServer.hpp"
#include "QtPump.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vector>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:38471\r\n\r\n";
// Content-Length 30 counts the bytes of the JSON body. The whole answer is compared, so a changed
// header, header order or number of decimals has to be repeated here.
const std::string stateAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 30\r\nCache-Control: no-store\r\n"
                                "Connection: close\r\n\r\n{\"level\":1.500,\"paused\":false}";

class NightServerTest : public ::testing::Test {
  protected:
    // The port and the counter must stay declared before the server: members are initialised in
    // this order, and the server is built from the port and its callback uses the counter.
    std::uint16_t port = freePort();
    int stateCalls = 0;
    NightServer server{[this] {
                           ++stateCalls;
                           return NightState{1.5, false};
                       },
                       {port, 200, 1000}};

    void SetUp() override {
        server.start();
        ASSERT_TRUE(server.isListening());
    }
    // Waits until the server closes the connection; false if it never does.
    bool closedByServer(LoopbackClient& client, int timeoutMs = 2000) {
        return pumpUntil([&] { return client.poll(); }, timeoutMs);
    }
};

int openDescriptors() {
    // Listing the directory opens a descriptor that appears in the list itself, hence the 1 taken
    // off.
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})) - 1;
}

} // namespace

TEST_F(NightServerTest, AnswersARequestInPiecesOnceComplete) {
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    // The pauses let the server read the pieces of 10 and 20 bytes separately. The blank line that
    // ends the header is in the last piece, so nothing may be sent before it.
    client.send(request.substr(0, 10));
    pumpFor(50);
    client.send(request.substr(10, 20));
    pumpFor(50);
    EXPECT_FALSE(client.poll());
    EXPECT_EQ(client.received(), "");
    client.send(request.substr(30));
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received(), stateAnswer);
    EXPECT_GE(stateCalls, 3); // once per read
}

TEST_F(NightServerTest, SilentClientIsCutAtTheDeadline) {
    LoopbackClient client(port);
    // 300 ms is well short of the 1000 ms deadline, so the connection must still be open; the 1500
    // ms below reach past it.
    pumpFor(300);
    EXPECT_FALSE(client.poll());
    ASSERT_TRUE(closedByServer(client, 1500));
    EXPECT_EQ(client.received(), "");
}

TEST_F(NightServerTest, HalfCloseAfterAFullRequestIsStillAnswered) {
    LoopbackClient client(port);
    client.send(request);
    // This ends only the sending direction; the client can still receive the answer.
    client.shutdownWrite();
    ASSERT_TRUE(closedByServer(client));
    EXPECT_EQ(client.received(), stateAnswer);
}

TEST_F(NightServerTest, HalfCloseAfterHalfARequestGetsNoAnswer) {
    LoopbackClient client(port);
    client.send(request.substr(0, 20));
    client.shutdownWrite();
    ASSERT_TRUE(closedByServer(client, 300)); // well before the deadline
    EXPECT_EQ(client.received(), "");
}

TEST_F(NightServerTest, OversizedHeaderGets431AndTheConnectionEnds) {
    LoopbackClient client(port);
    // Without a line end these bytes never form a complete header, so the answer must come from
    // the size limit. The status line compared below is 46 characters long with its line end.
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
    ASSERT_TRUE(pumpUntil([&] {
        // Clients already closed are polled again on the next turn, so poll has to go on returning
        // true after the close.
        for (auto& client : clients)
            if (!client->poll()) return false;
        return true;
    }));
    for (auto& client : clients)
        EXPECT_EQ(client->received(), stateAnswer);
}

TEST(NightServerRetry, PortHeldElsewhereIsRetriedSilentlyUntilFree) {
    std::uint16_t port = freePort();
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    ::testing::internal::CaptureStderr();
    NightServer server([] { return NightState{}; }, {port, 100, 1000});
    server.start();
    EXPECT_FALSE(server.isListening());
    // With 100 ms between attempts, 250 ms cover those at about 100 and 200.
    pumpFor(250); // two more attempts fail
    EXPECT_FALSE(server.isListening());
    ::close(blocker);
    EXPECT_TRUE(pumpUntil([&] { return server.isListening(); }, 1000));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    LoopbackClient client(port);
    client.send(request);
    ASSERT_TRUE(pumpUntil([&] { return client.poll(); }));
    EXPECT_NE(client.received().find("{\"level\":0.000,\"paused\":false}"), std::string::npos);
}

TEST(NightServerFlood, RunningOutOfDescriptorsRecoversWhenConnectionsClose) {
    std::uint16_t port = freePort();
    NightServer server([] { return NightState{1.5, false}; }, {port, 100, 2000});
    server.start();
    ASSERT_TRUE(server.isListening());

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // Leaves room for about 16 more descriptors, fewer than the 32 clients tried below. Only the
    // soft limit is lowered, so the saved value can be set again without privileges.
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
    pumpFor(300);
    // Frees the clients' descriptors. The server must then accept again by itself, as start is not
    // called a second time.
    flood.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    LoopbackClient client(port);
    client.send(request);
    ASSERT_TRUE(pumpUntil([&] { return client.poll(); }, 2000));
    EXPECT_EQ(client.received(), stateAnswer);
}
