/*
 * Tests LevelwatchHttpServer over real loopback sockets. Each test starts a server on a port the
 * system picks, with a WebFolder as its web root and a FakeFetcher that records every request
 * passed on to KORU. Tests send raw HTTP bytes, or use an httplib client, then check the status,
 * headers, body and the fetcher's calls. Paths under /spl and /splinstruments reach the fetcher,
 * and other paths are served as files from the web root. Some tests build their own server with
 * chosen Limits to cover stopping, a busy port, and a FIFO swapped in through a before-open hook.
 */
#include "HttpTestSupport.h"

#include "levelwatch/LevelwatchHttpServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using koru::test::bodyOf;
using koru::test::FakeFetcher;
using koru::test::rawExchange;
using koru::test::statusOf;
using koru::test::WebFolder;

// Gives each test a running server and a get helper; the one-second limits keep hung requests from
// slowing the suite.
class LevelwatchHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short timeouts: requests that never end are cut sooner.
        LevelwatchHttpServer::Limits limits;
        limits.requestSeconds = 1;
        limits.keepAliveSeconds = 1;
        server = std::make_unique<LevelwatchHttpServer>(web.root.toStdString(), fetcher, limits);
        // Port 0 lets the system pick a free port; start returns the port it bound, and 0 when it
        // could not start.
        port = server->start(0);
        ASSERT_NE(port, 0);
    }

    // A GET as a client sends it: "GET <target> HTTP/1.1", closing after the answer.
    std::string get(const std::string& target, const std::string& method = "GET") {
        // Connection: close makes the server close after one answer, so the reply holds exactly
        // that answer.
        return rawExchange(port, method + " " + target +
                                     " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    }

    // Members are destroyed in reverse order, so server goes before fetcher and web, which it uses
    // while it runs.
    WebFolder web;
    FakeFetcher fetcher;
    std::unique_ptr<LevelwatchHttpServer> server;
    std::uint16_t port = 0;
};

TEST_F(LevelwatchHttpServerTest, RoutesAnswerWithTheirDocumentsAndStatus) {
    struct Case {
        std::string target;
        int status;
        std::string body;
        std::string type;
        std::vector<QString> asked; // what KORU was asked, in order
    };
    // The expected calls show the query rules. The instrument named in the path replaces
    // instrumentName from the query, and keys come out sorted. Only the first value of a repeated
    // key counts, so resolution=-1&resolution=5 is refused while 5&-1 passes. A leading encoded
    // space does not hide a minus sign, and %2B decodes to +. In a file path a literal + stays as
    // it is.
    const Case cases[] = {
        {"/spl/Meter%201", 200, "<root name=\"Meter 1\"/>", "application/xml", {"meter:Meter 1"}},
        {"/spl/Nobody", 404, "Not Found", "application/xml", {"meter:Nobody"}},
        {"/splinstruments",
         200,
         "<splinstruments><instrument>Meter 1</instrument></splinstruments>",
         "application/xml",
         {"list"}},
        {"/spl/Meter%201/log?start=0&resolution=10&instrumentName=Other",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=10&start=0"}},
        {"/spl/Meter%201/log?start=1&start=2",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&start=1"}},
        // A negative resolution is refused before KORU is asked; one that reads 0 (missing,
        // empty, not a number) asks KORU for its default, and a huge one goes on.
        {"/spl/Meter%201/log?start=30&resolution=-1",
         400,
         "a resolution must not be negative",
         "text/plain; charset=utf-8",
         {}},
        {"/spl/Meter%201/log?resolution=%20-5", 400, "a resolution must not be negative", "", {}},
        {"/spl/Meter%201/log?resolution=-9223372036854775809",
         400,
         "a resolution must not be negative",
         "",
         {}},
        {"/spl/Meter%201/log?resolution=-1&resolution=5",
         400,
         "a resolution must not be negative",
         "",
         {}},
        {"/spl/Meter%201/log?resolution=5&resolution=-1",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=5"}},
        {"/spl/Meter%201/log?resolution=0",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=0"}},
        {"/spl/Meter%201/log?resolution=-0",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=-0"}},
        {"/spl/Meter%201/log?resolution=",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution="}},
        {"/spl/Meter%201/log?resolution=abc",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=abc"}},
        {"/spl/Meter%201/log?resolution=-x",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=-x"}},
        {"/spl/Meter%201/log?resolution=%2B007x",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=+007x"}},
        {"/spl/Meter%201/log?resolution=99999999999999999999999",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1&resolution=99999999999999999999999"}},
        {"/splinstruments/Meter%201/log",
         200,
         "<root/>",
         "application/xml",
         {"log:instrumentName=Meter 1"}},
        {"/splfoo", 404, "Not Found", "application/xml", {}},
        {"/spl/a/b", 404, "Not Found", "application/xml", {}},
        {"/spl/a/log/x", 404, "Not Found", "application/xml", {}},
        {"/spl/%FF", 404, "Not Found", "application/xml", {}},
        {"/", 200, "<html>home</html>", "text/html; charset=utf-8", {}},
        {"/index.html", 200, "<html>home</html>", "text/html; charset=utf-8", {}},
        {"/sub/", 200, "<html>sub</html>", "text/html; charset=utf-8", {}},
        {"/page+plus.html", 200, "plus", "text/html; charset=utf-8", {}},
        {"/a%20b.css", 200, "body{}", "text/css; charset=utf-8", {}},
        {"/missing.html", 404, "Not Found", "text/plain; charset=utf-8", {}},
        // Ways out of the web folder, plain and encoded.
        {"/../secret.txt", 404, "Not Found", "", {}},
        {"/%2e%2e/secret.txt", 404, "Not Found", "", {}},
        {"/..%2fsecret.txt", 404, "Not Found", "", {}},
        {"/sub/..%2F..%2Fsecret.txt", 404, "Not Found", "", {}},
        {"/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 404, "Not Found", "", {}},
        {"/../levelwatch2/secret.txt", 404, "Not Found", "", {}},
        {"/index.html%00.png", 404, "Not Found", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Cleared per case so each case compares only its own calls; an empty list means KORU was
        // never asked.
        fetcher.clear();
        const std::string answer = get(c.target);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        EXPECT_EQ(bodyOf(answer), c.body);
        // An empty type leaves Content-Type unchecked, as in the traversal cases, where only the
        // status and body matter.
        if (!c.type.empty()) {
            EXPECT_NE(answer.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << answer;
        }
        // Each call is recorded as "kind:argument"; a log call shows the query after the server
        // has rewritten it.
        EXPECT_EQ(fetcher.calls(), c.asked);
        // No case may leak the secret file; no expected body contains the word, so any match is a
        // leak.
        EXPECT_EQ(answer.find("secret"), std::string::npos);
    }
}

// HEAD must send the headers a GET would send, Content-Type included, but no body.
TEST_F(LevelwatchHttpServerTest, HeadAnswersWithoutBodyAndOtherMethodsAreRefused) {
    const std::string head = get("/spl/Meter%201", "HEAD");
    EXPECT_EQ(statusOf(head), 200) << head;
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_NE(head.find("Content-Type: application/xml"), std::string::npos);

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        fetcher.clear();
        // Each refused request carries a three-byte body, so the server must refuse it even when a
        // body is present.
        const std::string answer =
            rawExchange(port, std::string(method) +
                                  " /spl/Meter%201 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                                  "\r\nabc");
        // Refusal comes before routing: the fetcher stays untouched even though the target is a
        // meter route.
        EXPECT_EQ(statusOf(answer), 405) << answer;
        EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos);
        EXPECT_TRUE(fetcher.calls().empty());
    }
}

// Whole exchanges, byte for byte: the client sends, says it is done, and reads until the server
// closes. Each request gets exactly one answer, and each header appears once.
TEST_F(LevelwatchHttpServerTest, EachRequestGetsOneAnswerWithEachHeaderOnce) {
    // 17 is the length of "<html>home</html>". This prefix ends before the blank line, so each
    // case can add a Connection header or none.
    const std::string home = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Content-Length: 17\r\n";
    // 18 and 11 below are the lengths of "Method Not Allowed" and "Bad Request". Refusals and bad
    // requests always close the connection.
    const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: "
                                "18\r\nConnection: close\r\n\r\nMethod Not Allowed";
    // 16 is the length of "<html>sub</html>".
    const std::string sub = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: 16\r\n\r\n<html>sub</html>";
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // An HTTP/1.1 request without Connection: close gets no Connection header. HTTP/1.0 gets
    // close, unless it asked for keep-alive, which is then echoed. Bytes counted by Content-Length
    // are read as a body, not as a second request. Pipelined requests are answered in order. HEAD
    // gets the sub headers, with Content-Length 16 but no body.
    const Case cases[] = {
        {"refused method, closing",
         "POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
         "Content-Length: 3\r\n\r\nabc",
         refused},
        {"refused method", "DELETE / HTTP/1.1\r\nHost: t\r\n\r\n", refused},
        {"a 20 kB header",
         "GET /index.html HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20000, 'b') + "\r\n\r\n",
         home + "\r\n<html>home</html>"},
        {"closing", "GET /index.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         home + "Connection: close\r\n\r\n<html>home</html>"},
        {"HTTP/1.0", "GET /index.html HTTP/1.0\r\n\r\n",
         home + "Connection: close\r\n\r\n<html>home</html>"},
        {"HTTP/1.0 kept alive", "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         home + "Connection: keep-alive\r\n\r\n<html>home</html>"},
        {"a body is not a request",
         "GET /index.html HTTP/1.1\r\nContent-Length: 16\r\n\r\n"
         "GET /sub/ HTTP/1.1",
         home + "\r\n<html>home</html>"},
        {"pipelined", "GET /index.html HTTP/1.1\r\n\r\nGET /sub/ HTTP/1.1\r\n\r\n",
         home + "\r\n<html>home</html>" + sub},
        {"HEAD", "HEAD /sub/ HTTP/1.1\r\n\r\n", sub.substr(0, sub.find("<html>"))},
        {"garbage", "garbage\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh connection, so nothing left from an earlier case can mix into the
        // answer.
        const int fd = koru::test::connectFrom(port, "127.0.0.1");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                  ssize_t(c.request.size()));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(koru::test::readToEnd(fd), c.answer);
        ::close(fd);
    }
}

// With the fetcher failing, the server must answer 504 and must not send any part of a document.
TEST_F(LevelwatchHttpServerTest, ALinkFailureIsAGatewayTimeoutNotANotFound) {
    fetcher.failing = true;
    const std::string answer = get("/spl/Meter%201");
    EXPECT_EQ(statusOf(answer), 504) << answer;
    EXPECT_EQ(answer.find("<root"), std::string::npos);
}

// Twenty requests on one kept-alive connection, alternating a file and a meter route, so both
// handlers leave the connection usable.
TEST_F(LevelwatchHttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (int i = 0; i < 20; ++i) {
        const auto result = client.Get(i % 2 ? "/spl/Meter%201" : "/index.html");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
    }
}

// Malformed and oversized requests: each gets an error answer or a closed connection, none
// reaches KORU, and the server goes on answering.
TEST_F(LevelwatchHttpServerTest, MalformedAndOversizedRequestsLeaveTheServerAnswering) {
    // Oversized inputs: a 20000-byte meter name, 100000-byte and 20 kB header values, and 500
    // header lines.
    const std::string longName(20000, 'a');
    std::string manyHeaders = "GET /index.html HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < 500; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    const std::string cases[] = {
        "",
        "\r\n\r\n",
        "garbage\r\n\r\n",
        "GET\r\n\r\n",
        "GET /\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "BREW /pot HTTP/1.1\r\n\r\n",
        "GET /spl/" + longName + " HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(100000, 'b') + "\r\n\r\n",
        manyHeaders,
        "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'c'),
        "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        std::string("GET /\0/ HTTP/1.1\r\n\r\n", 20),
        "GET /%zz%%% HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /spl/%C0%AF HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET http://other/spl/Meter%201 HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColonHeader\r\n\r\n",
        std::string(70000, '\xff'),
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request.substr(0, 40));
        fetcher.clear();
        const std::string answer = rawExchange(port, request);
        const int status = statusOf(answer);
        // Status 0 means no status line came back, such as a closed connection. 200 is allowed
        // because some of these may be served as files, such as the absolute-form target. None may
        // reach the fetcher, as checked next.
        EXPECT_TRUE(status == 0 || status == 400 || status == 404 || status == 405 ||
                    status == 413 || status == 414 || status == 431 || status == 200)
            << answer.substr(0, 200);
        EXPECT_TRUE(fetcher.calls().empty());
        // Still answering, every time.
        const std::string check = get("/spl/Meter%201");
        ASSERT_EQ(statusOf(check), 200) << "after: " << request.substr(0, 40);
    }
}

// A client that connects and sends nothing (or half a request) holds one worker only.
// Header lines without end, sent faster than any read timeout: the request is cut off at its
// byte budget (the connection closes under the sender) instead of growing without bound.
TEST_F(LevelwatchHttpServerTest, ARequestHeadWithoutEndIsCutOffAtItsBudget) {
    const int fd = koru::test::connectTo(port);
    ASSERT_GE(fd, 0);
    timeval safety{30, 0}; // only so a broken server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);
    const std::string start = "GET /index.html HTTP/1.1\r\nHost: t\r\n";
    const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    // Upper bound on what the test tries to send; reaching it means the server accepted 64 MiB of
    // headers.
    constexpr std::size_t kEndless = 64u * 1024u * 1024u;
    std::size_t sent = 0;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE, which is how the
    // cut-off shows up here.
    bool refused = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0;
    while (!refused && sent < kEndless) {
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        refused = n <= 0;
        // Each line is 1010 bytes; only bytes the kernel accepted are counted.
        sent += n > 0 ? std::size_t(n) : 0;
    }
    ::close(fd);
    EXPECT_TRUE(refused) << sent << " bytes of headers were taken";
    EXPECT_LT(sent, kEndless);
    EXPECT_EQ(statusOf(get("/spl/Meter%201")), 200);
}

// Twenty open connections, half idle and half holding an 11-byte partial request line, stay open
// while five ordinary requests must each get 200.
TEST_F(LevelwatchHttpServerTest, StuckClientsDoNotBlockOthers) {
    std::vector<int> stuck;
    for (int i = 0; i < 20; ++i) {
        const int fd = koru::test::connectTo(port);
        ASSERT_GE(fd, 0);
        if (i % 2)
            ::send(fd, "GET /spl/Me", 11, MSG_NOSIGNAL);
        stuck.push_back(fd);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(statusOf(get("/spl/Meter%201")), 200);
    for (const int fd : stuck)
        ::close(fd);
}

// Stopping does not wait for clients: an idle kept-alive connection and one stuck in the
// middle of a request are both closed at once, however long their timeouts.
TEST(LevelwatchHttpServer, StopClosesIdleAndStuckConnectionsAtOnce) {
    WebFolder web;
    FakeFetcher fetcher;
    LevelwatchHttpServer::Limits limits;
    // Hour-long timeouts, so only stop can explain both connections closing within the test.
    limits.keepAliveSeconds = 3600;
    limits.requestSeconds = 3600;
    LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    const auto connect = [port] {
        const int fd = koru::test::connectTo(port);
        EXPECT_GE(fd, 0);
        timeval safety{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
        return fd;
    };
    const int idle = connect();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // The first request has no Connection: close, so after its answer the connection stays open
    // and idle.
    EXPECT_EQ(statusOf(koru::test::readAnswer(idle)), 200);
    const int stuck = connect();
    ASSERT_EQ(::send(stuck, "GET /spl/Me", 11, MSG_NOSIGNAL), 11);

    // stop must have released the listening port by the time it returns.
    server.stop();
    EXPECT_TRUE(koru::test::portIsFree(port));
    for (const int fd : {idle, stuck}) {
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0); // end of file, not the safety timeout's data
        ::close(fd);
    }
}

TEST(LevelwatchHttpServer, ABusyPortFailsAndStopFreesThePort) {
    WebFolder web;
    FakeFetcher fetcher;
    LevelwatchHttpServer first(web.root.toStdString(), fetcher);
    const std::uint16_t port = first.start(0);
    ASSERT_NE(port, 0);
    LevelwatchHttpServer second(web.root.toStdString(), fetcher);
    // A second server on a port already in use fails with 0 and leaves the first one listening.
    EXPECT_EQ(second.start(port), 0);
    EXPECT_FALSE(koru::test::portIsFree(port));
    first.stop();
    EXPECT_TRUE(koru::test::portIsFree(port));
    // The server that failed can start again once the port is free, and it gets the port it asked
    // for.
    EXPECT_EQ(second.start(port), port);
}

// A FIFO where a page was must not hold the worker that opens it until some writer comes: the
// request is refused at once, whether the FIFO stood there from the start or was swapped in
// between the checks and the open; with a single worker, the next requests are still answered.
TEST(LevelwatchHttpServer, AFifoInPlaceOfAPageIsRefusedWithoutHoldingAWorker) {
    WebFolder web;
    const std::string root = web.root.toStdString();
    // The spare FIFO lives outside the web root, so it can only be reached once it is renamed into
    // place.
    const std::string spare = web.base.path().toStdString() + "/spare.fifo";
    WebFolder::write(web.root + "/swapped.html", "<html>swapped</html>");
    ASSERT_EQ(::mkfifo((root + "/standing.html").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0);
    // The swap comes once the page has passed every check: the server then opens the FIFO.
    KOLevelwatcherConnection::setBeforeOpenForTesting([spare](const std::filesystem::path& path) {
        if (path.filename() == "swapped.html")
            ::rename(spare.c_str(), path.c_str());
    });
    // The hook is set through the class, not this server. Unhook clears it when the test leaves
    // scope, even after a failed assertion. Unhook is declared before server, so the server is
    // destroyed first and never runs without the hook.
    struct Unhook {
        ~Unhook() { KOLevelwatcherConnection::setBeforeOpenForTesting({}); }
    } unhook;
    FakeFetcher fetcher;
    LevelwatchHttpServer::Limits limits;
    // A single worker makes any open that blocks on the FIFO visible: the two requests after it
    // would then go unanswered.
    limits.threads = 1;
    LevelwatchHttpServer server(root, fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    const auto status = [port](const std::string& target) {
        return statusOf(rawExchange(port, "GET " + target +
                                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    };

    for (const char* page : {"standing.html", "swapped.html"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(status(std::string("/") + page), 404);
        EXPECT_EQ(status("/index.html"), 200);
        EXPECT_EQ(status("/spl/Meter%201"), 200);
        // Nobody waits in the FIFO for a writer: one that opens it without waiting finds no
        // reader. (Were one there, this open lets it go, so the server can stop.)
        const int writer = ::open((root + "/" + page).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(writer, -1);
        if (writer >= 0)
            ::close(writer);
    }
    // A FIFO open must not have started extra workers beyond the one allowed.
    EXPECT_LE(server.stats().workers, limits.threads);
}

} // namespace
