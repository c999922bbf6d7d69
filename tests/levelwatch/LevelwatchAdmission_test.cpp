#include "HttpTestSupport.h"

#include "levelwatch/LevelwatchHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using koru::test::connectFrom;
using koru::test::FakeFetcher;
using koru::test::readAnswer;
using koru::test::statusOf;
using koru::test::WebFolder;

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// True once the server has closed the connection (whatever it said before).
bool closedByServer(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
}

// Clients that hold connections without being served: some send a request head a line at a
// time and never finish it, some connect and send nothing, some are kept alive after one answer.
class Crowd {
public:
    ~Crowd() {
        for (const int fd : mSlow)
            ::close(fd);
        for (const int fd : mIdle)
            ::close(fd);
    }
    void join(std::uint16_t port, const char* from, int slow, int idle, int keptAlive) {
        for (int i = 0; i < slow; ++i)
            if (const int fd = connectFrom(port, from); fd >= 0) {
                sendAll(fd, "GET /index.html HTTP/1.1\r\nHost: t\r\n");
                mSlow.push_back(fd);
            }
        for (int i = 0; i < idle; ++i)
            if (const int fd = connectFrom(port, from); fd >= 0)
                mIdle.push_back(fd);
        for (int i = 0; i < keptAlive; ++i)
            if (const int fd = connectFrom(port, from); fd >= 0) {
                sendAll(fd, "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n");
                readAnswer(fd);
                mIdle.push_back(fd);
            }
    }
    // One more header line from every slow client, each well within any per-line timeout.
    void drip() {
        for (const int fd : mSlow)
            ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::size_t size() const { return mSlow.size() + mIdle.size(); }

private:
    std::vector<int> mSlow;
    std::vector<int> mIdle;
};

// An honest client's whole exchange, and how long it took.
std::pair<int, std::chrono::steady_clock::duration> honestRequest(std::uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectFrom(port, "127.0.0.1");
    if (fd < 0)
        return {0, {}};
    sendAll(fd, "GET /spl/Meter%201 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const int status = statusOf(readAnswer(fd));
    const auto took = std::chrono::steady_clock::now() - start;
    // Until the server has closed its end: it no longer counts the connection.
    koru::test::readToEnd(fd);
    ::close(fd);
    return {status, took};
}

// Far more slow and idle clients than there are workers, from one address and from several:
// an honest client is answered within a second every time, while they go on.
TEST(LevelwatchAdmission, AnHonestClientIsAnsweredBesideMoreSlowAndIdleClientsThanWorkers) {
    WebFolder web;
    FakeFetcher fetcher;
    LevelwatchHttpServer server(web.root.toStdString(), fetcher);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        std::vector<const char*> addresses;
        int slow, idle, keptAlive; // per address
    };
    const Case cases[] = {
        {"one address", {"127.0.0.2"}, 150, 100, 20},
        {"several addresses",
         {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
         30,
         25,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd;
        for (const char* address : c.addresses)
            crowd.join(port, address, c.slow, c.idle, c.keptAlive);
        EXPECT_GT(crowd.size(), 250u);
        for (int round = 0; round < 10; ++round) {
            crowd.drip();
            const auto [status, took] = honestRequest(port);
            EXPECT_EQ(status, 200) << "round " << round;
            EXPECT_LT(took, 1s) << "round " << round;
        }
    }
}

// Small limits show the order of admission: a full address or a full server first closes its
// longest-idle connection; clients in the middle of a request (within the stall allowance, made
// long here) are never closed for room, and
// once only they are left a newcomer gets 503 at once instead of a wait. Each client sends what
// it sends before the next one connects, so the server sees them in that order.
TEST(LevelwatchAdmission, IdleConnectionsMakeRoomFirstAndPastCapacityAnswersAre503) {
    WebFolder web;
    FakeFetcher fetcher;
    LevelwatchHttpServer::Limits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerAddress = 4;
    limits.requestSeconds = 3600; // nothing here ends by a deadline
    limits.keepAliveSeconds = 3600;
    limits.stalledMilliseconds = 3600 * 1000;
    LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    const auto open = [&](const char* from, bool slow) {
        const int fd = connectFrom(port, from);
        EXPECT_GE(fd, 0);
        if (slow)
            sendAll(fd, "GET /index.html HTTP/1.1\r\n");
        return fd;
    };
    // Each connection is in the server's table before the next one comes: one answered
    // request from a bystander address orders them.
    const auto settle = [&] { EXPECT_EQ(honestRequest(port).first, 200); };

    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(open("127.0.0.2", false));
    settle();
    // A fifth from the same address: the longest idle of that address makes room.
    const int fifth = open("127.0.0.2", false);
    EXPECT_TRUE(closedByServer(idle[0]));

    std::vector<int> slow;
    for (int i = 0; i < 4; ++i)
        slow.push_back(open("127.0.0.3", true));
    settle();
    // An address whose connections are all mid-request gets no more.
    const int refused = open("127.0.0.3", false);
    EXPECT_EQ(statusOf(readAnswer(refused)), 503);

    // Full: each further mid-request client pushes out the longest idle connection, the fifth
    // last, and never one mid-request.
    for (int i = 0; i < 4; ++i)
        slow.push_back(open("127.0.0.4", true));
    for (const int fd : {idle[1], idle[2], idle[3], fifth})
        EXPECT_TRUE(closedByServer(fd));
    // Only mid-request clients are left: a newcomer is refused at once.
    const auto [status, took] = honestRequest(port);
    EXPECT_EQ(status, 503);
    EXPECT_LT(took, 1s);
    for (const int fd : slow) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "still open, nothing said";
    }
    for (const int fd : idle)
        ::close(fd);
    for (const int fd : slow)
        ::close(fd);
    ::close(fifth);
    ::close(refused);
}

// A client that sends a header line now and then, each well within any per-line timeout, is
// cut off when the request's one deadline, counted from its first byte, is up.
TEST(LevelwatchAdmission, ARequestHasOneDeadlineFromItsFirstByte) {
    WebFolder web;
    FakeFetcher fetcher;
    LevelwatchHttpServer::Limits limits;
    limits.requestSeconds = 1;
    LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    const int fd = connectFrom(port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    sendAll(fd, "GET /index.html HTTP/1.1\r\n");
    std::string answer;
    while (answer.empty() && std::chrono::steady_clock::now() - start < 10s) {
        // The pace of a slow client; the server's deadline is what the test waits for.
        std::this_thread::sleep_for(100ms);
        ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            answer.assign(buffer, std::size_t(n));
        else if (n == 0)
            answer = "closed";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(statusOf(answer), 408) << answer;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    ::close(fd);
}

} // namespace
