#include "HttpTestSupport.h"

#include "levelwatch/LevelwatchHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using koru::test::connectFrom;
using koru::test::FakeFetcher;
using koru::test::readAnswer;
using koru::test::readToEnd;
using koru::test::statusOf;
using koru::test::WebFolder;

// Polls a count the server reports; the deadline is only there so a broken server fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

QByteArray noise(std::size_t size) {
    QByteArray bytes(qsizetype(size), '\0');
    std::mt19937 random(7);
    for (char& byte : bytes)
        byte = char(random());
    return bytes;
}

// A client from `from` that asks for `target` and then reads nothing; its small receive buffer
// (set before it connects, so the window it offers never shrinks) leaves the answer waiting on
// the server.
int stalledReader(std::uint16_t port, const char* from, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval safety{30, 0}; // only so a broken server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// One whole answer with its body, read as it comes: the head, then as many bytes as it says.
std::string readWholeAnswer(int fd) {
    std::string answer;
    std::size_t wanted = std::string::npos;
    char buffer[65536];
    while (answer.size() < wanted) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, std::size_t(n));
        const std::size_t headEnd = answer.find("\r\n\r\n");
        const std::size_t length = answer.find("Content-Length: ");
        if (wanted == std::string::npos && headEnd != std::string::npos &&
            length != std::string::npos && length < headEnd)
            wanted = headEnd + 4 + std::stoul(answer.substr(length + 16, 20));
    }
    return answer;
}

int honestStatus(std::uint16_t port, const char* from, const std::string& target) {
    const int fd = connectFrom(port, from);
    if (fd < 0)
        return 0;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const int status = statusOf(readAnswer(fd));
    readToEnd(fd);
    ::close(fd);
    return status;
}

// Readers that take nothing of a page cost the server one piece of it each, whatever the page's
// size and however many they are; the memory held stays within the stated bound, an honest
// client is served meanwhile, and a reader that goes on reading gets the page whole.
TEST(LevelwatchSending, SlowReadersOfALargePageHoldOnePieceEach) {
    struct Case {
        const char* what;
        std::size_t pageBytes;
        std::vector<const char*> addresses;
        int readersPerAddress;
    };
    const Case cases[] = {
        {"an 8 MiB page, one address", std::size_t(8) << 20, {"127.0.0.2"}, 100},
        {"a 20 MiB page, four addresses",
         std::size_t(20) << 20,
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         40},
    };
    constexpr std::size_t kHeadAllowance = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebFolder web;
        const QByteArray page = noise(c.pageBytes);
        WebFolder::write(web.root + "/film.bin", page);
        FakeFetcher fetcher;
        LevelwatchHttpServer::Limits limits;
        limits.writeTimeoutSeconds = 3600; // nobody is given up here, however long the test takes
        LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
        const std::uint16_t port = server.start(0);
        ASSERT_NE(port, 0);

        std::vector<int> readers;
        for (const char* address : c.addresses)
            for (int i = 0; i < c.readersPerAddress; ++i)
                readers.push_back(stalledReader(port, address, "/film.bin"));
        ASSERT_TRUE(eventually([&] { return server.stats().sending == readers.size(); }))
            << server.stats().sending;

        const LevelwatchHttpServer::Stats held = server.stats();
        EXPECT_LE(held.peakConnectionBufferedBytes,
                  LevelwatchHttpServer::kSendPieceBytes + kHeadAllowance);
        EXPECT_LE(held.peakBufferedBytes,
                  readers.size() * (LevelwatchHttpServer::kSendPieceBytes + kHeadAllowance));
        EXPECT_LE(held.pageBytes, KOStaticFileCache::kMaxBytes);
        EXPECT_EQ(honestStatus(port, "127.0.0.1", "/index.html"), 200);

        // One of them reads on: the page comes whole, byte for byte.
        const std::string answer = readWholeAnswer(readers.front());
        const std::size_t headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_EQ(statusOf(answer), 200);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.pageBytes) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(answer.size() - headEnd - 4, c.pageBytes);
        EXPECT_TRUE(answer.compare(headEnd + 4, std::string::npos, page.constData(),
                                   std::size_t(page.size())) == 0);
        for (const int fd : readers)
            ::close(fd);
        EXPECT_TRUE(eventually([&] { return server.stats().bufferedBytes == 0; }))
            << server.stats().bufferedBytes;
    }
}

// Answers KORU with a large document for any meter, as a long stretch of a log would be.
class LargeDocumentFetcher : public FakeFetcher {
public:
    KOLevelwatcherDataReply meterDocument(const QString&) override {
        return {KOLevelwatcherDataReply::Kind::Document, QByteArray(kBytes, 'x'), {}};
    }
    static constexpr qsizetype kBytes = 8 << 20;
};

// Large documents held for readers that take nothing share one budget: past it a request is
// refused with 503 at once, while small answers still go to everyone.
TEST(LevelwatchSending, SlowReadersOfLargeDocumentsShareOneBudget) {
    WebFolder web;
    LargeDocumentFetcher fetcher;
    LevelwatchHttpServer::Limits limits;
    limits.writeTimeoutSeconds = 3600;
    limits.maxHeldDocumentBytes = 3 * std::size_t(LargeDocumentFetcher::kBytes);
    LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    constexpr int kReaders = 10;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(stalledReader(port, "127.0.0.2", "/spl/Meter%201"));
    std::map<std::string, int> statuses;
    for (const int fd : readers) {
        char status[12] = {};
        ASSERT_EQ(::recv(fd, status, sizeof status, MSG_WAITALL), ssize_t(sizeof status));
        ++statuses[std::string(status + 9, 3)];
    }
    EXPECT_EQ(statuses["200"], int(limits.maxHeldDocumentBytes / LargeDocumentFetcher::kBytes));
    EXPECT_EQ(statuses["503"], kReaders - statuses["200"]);
    EXPECT_LE(server.stats().peakBufferedBytes,
              limits.maxHeldDocumentBytes + kReaders * LevelwatchHttpServer::kSmallAnswerBytes);
    EXPECT_EQ(honestStatus(port, "127.0.0.1", "/splinstruments"), 200);
    for (const int fd : readers)
        ::close(fd);
}

// Builds log documents of a realistic size for the stretch asked (resolution 1; a whole log of
// kLogRecords records when no end is given). A build of many elements waits at a gate the test
// opens. It records the most document bytes in memory at any moment: documents under way, each
// as large as it is about to be, plus the answers the server holds for its readers.
class LogBuildingFetcher : public FakeFetcher {
public:
    static constexpr qsizetype kElementBytes = 200; // a log element with its three levels
    static constexpr qsizetype kLogRecords = 80000;
    static constexpr qsizetype kGatedElements = 1000;

    // The server that asks, whose held answers count too; set before it starts.
    void watch(const LevelwatchHttpServer& server) { mServer = &server; }

    KOLevelwatcherDataReply logDocument(const QVariantMap& attributes) override {
        const qsizetype start = attributes.value("start").toString().toLongLong();
        qsizetype end = attributes.value("end").toString().toLongLong();
        if (end == 0)
            end = kLogRecords;
        const qsizetype bytes = (end - start) * kElementBytes;
        if (end - start < kGatedElements)
            return {KOLevelwatcherDataReply::Kind::Document, QByteArray(bytes, 'x'), {}};
        std::unique_lock lock(mMutex);
        mUnderWay += std::size_t(bytes);
        ++mBuilding;
        note();
        mChanged.wait(lock, [this] { return mOpen; });
        lock.unlock();
        QByteArray document(bytes, 'x');
        lock.lock();
        note();
        mUnderWay -= std::size_t(bytes);
        --mBuilding;
        return {KOLevelwatcherDataReply::Kind::Document, std::move(document), {}};
    }
    std::size_t building() {
        std::lock_guard lock(mMutex);
        return mBuilding;
    }
    std::size_t peakBytes() {
        std::lock_guard lock(mMutex);
        return mPeak;
    }
    void open() {
        std::lock_guard lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    void note() { mPeak = std::max(mPeak, mUnderWay + mServer->stats().bufferedBytes); }
    const LevelwatchHttpServer* mServer = nullptr;
    std::mutex mMutex; // guards the five below
    std::condition_variable mChanged;
    std::size_t mUnderWay = 0;
    std::size_t mBuilding = 0;
    std::size_t mPeak = 0;
    bool mOpen = false;
};

// Many large log documents asked at once, by readers that take nothing: the documents in memory,
// being built or held for the readers, stay within the server's budget, the requests past it are
// refused with 503 without KORU being asked, and small answers, a short stretch of a log
// included, still go to everyone meanwhile.
TEST(LevelwatchSending, ManyLargeLogDocumentsAtOnceStayWithinTheBudget) {
    struct Case {
        const char* what;
        const char* query;
    };
    const Case cases[] = {
        {"stretches of 20000 records", "start=0&end=20000&resolution=1"},
        {"whole logs", "start=0&resolution=1"},
    };
    constexpr std::size_t kRequests = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebFolder web;
        LevelwatchHttpServer::Limits limits;
        limits.writeTimeoutSeconds = 3600;
        limits.maxHeldDocumentBytes = 24u << 20;
        LogBuildingFetcher fetcher;
        LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
        fetcher.watch(server);
        const std::uint16_t port = server.start(0);
        ASSERT_NE(port, 0);

        const std::string target = std::string("/spl/Meter%201/log?") + c.query;
        std::vector<int> readers;
        for (std::size_t i = 0; i < kRequests; ++i)
            readers.push_back(stalledReader(port, "127.0.0.2", target));
        std::atomic<std::size_t> refused{0};
        std::vector<std::string> statuses(kRequests);
        std::vector<std::thread> waiting;
        for (std::size_t i = 0; i < kRequests; ++i)
            waiting.emplace_back([&, i] {
                char status[12] = {};
                if (::recv(readers[i], status, sizeof status, MSG_WAITALL) == sizeof status)
                    statuses[i].assign(status + 9, 3);
                if (statuses[i] == "503")
                    ++refused;
            });
        // Every request is either being built or refused before any build ends.
        EXPECT_TRUE(eventually([&] { return fetcher.building() + refused == kRequests; }))
            << fetcher.building() << " building, " << refused << " refused";
        EXPECT_GE(fetcher.building(), 1u);
        EXPECT_EQ(honestStatus(port, "127.0.0.1", "/spl/Meter%201"), 200);
        EXPECT_EQ(honestStatus(port, "127.0.0.1", "/splinstruments"), 200);
        EXPECT_EQ(honestStatus(port, "127.0.0.1", "/spl/Meter%201/log?start=0&end=100"), 200);
        fetcher.open();
        for (std::thread& thread : waiting)
            thread.join();
        const auto served = std::count(statuses.begin(), statuses.end(), "200");
        EXPECT_GE(served, 1);
        EXPECT_EQ(served + std::ptrdiff_t(refused.load()), std::ptrdiff_t(kRequests));
        EXPECT_LE(fetcher.peakBytes(), limits.maxHeldDocumentBytes)
            << "with " << kRequests << " requests at once";
        RecordProperty(std::string(c.what) + ": peak document bytes",
                       std::to_string(fetcher.peakBytes()));
        for (const int fd : readers)
            ::close(fd);
    }
}

// Every place taken by clients that send little or nothing, from four addresses at the limit of
// each: honest clients, from another address and from one of theirs, are still served, none
// refused.
TEST(LevelwatchSending, HonestClientsAreServedBesideAFullCrowd) {
    struct Case {
        const char* what;
        std::string sent; // by each client of the crowd
    };
    const Case cases[] = {
        {"connections that send nothing", ""},
        {"one byte each", "G"},
        {"heads never finished", "GET /index.html HTTP/1.1\r\nHost: t\r\n"},
    };
    const char* const crowdAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebFolder web;
        FakeFetcher fetcher;
        LevelwatchHttpServer::Limits limits;
        limits.stalledMilliseconds = 0; // the crowd counts as stalled as soon as it is in
        LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
        const std::uint16_t port = server.start(0);
        ASSERT_NE(port, 0);
        std::vector<int> crowd;
        for (const char* address : crowdAddresses)
            for (std::size_t i = 0; i < limits.maxConnectionsPerAddress; ++i) {
                const int fd = connectFrom(port, address);
                ASSERT_GE(fd, 0);
                ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
                crowd.push_back(fd);
            }
        ASSERT_TRUE(eventually([&] {
            const auto stats = server.stats();
            return stats.connections == limits.maxConnections &&
                   stats.partialRequests == (c.sent.empty() ? 0 : limits.maxConnections);
        }));
        int served = 0;
        int asked = 0;
        for (const char* from : {"127.0.0.1", "127.0.0.3"})
            for (int i = 0; i < 20; ++i, ++asked)
                served += honestStatus(port, from, "/spl/Meter%201") == 200;
        EXPECT_EQ(served, asked);
        for (const int fd : crowd)
            ::close(fd);
    }
}

// Answers KORU's data requests only once as many are waiting as the test asked for.
class GatedFetcher : public FakeFetcher {
public:
    explicit GatedFetcher(std::size_t gate) : mGate(gate) {}
    KOLevelwatcherDataReply meterDocument(const QString& name) override {
        std::unique_lock lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mWaiting >= mGate; });
        lock.unlock();
        return FakeFetcher::meterDocument(name);
    }

private:
    const std::size_t mGate;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mWaiting = 0;
};

// A burst that needs many workers at once gets them; once it has passed, they go again, down to
// the spare ones.
TEST(LevelwatchSending, WorkersShrinkBackAfterABurst) {
    constexpr std::size_t kBurst = 40;
    WebFolder web;
    GatedFetcher fetcher(kBurst);
    LevelwatchHttpServer::Limits limits;
    limits.workerIdleMilliseconds = 20;
    limits.spareWorkers = 2;
    LevelwatchHttpServer server(web.root.toStdString(), fetcher, limits);
    const std::uint16_t port = server.start(0);
    ASSERT_NE(port, 0);
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (std::size_t i = 0; i < kBurst; ++i)
        clients.emplace_back(
            [&] { served += honestStatus(port, "127.0.0.1", "/spl/Meter%201") == 200; });
    for (std::thread& client : clients)
        client.join();
    // Each request held a worker until all were in: there were as many workers as requests.
    EXPECT_EQ(served.load(), int(kBurst));
    EXPECT_TRUE(eventually([&] { return server.stats().workers <= limits.spareWorkers; }))
        << server.stats().workers;
    // And they come back for the next request.
    EXPECT_EQ(honestStatus(port, "127.0.0.1", "/index.html"), 200);
}

} // namespace
