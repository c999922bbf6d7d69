/*
 * Tests KOLocalLevelwatcher, which serves KORU's meter documents over HTTP through a child service
 * program and also answers the same requests through handleCall. It also tests the server's
 * helpers for the port, the address and the web folder, and KOStatusTransformer's status lights.
 * The fixture builds a server from a Services bundle: defaults kept in a temporary folder, a
 * serial background queue, the service program and a fixed list of host addresses. It then hands
 * the server a data source. Its start() runs the Qt event loop until the asynchronous start
 * reports back. Two data sources stand in for KORU: one returns fixed texts and can be made to
 * throw, and the other builds real documents from a 125-record log.
 */
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/link/LevelwatcherProtocol.h"
#include "spl/KOLocalLevelwatcher.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSplDocuments.h"
#include "spl/KOStatusTransformer.h"
#include "support/TestSupport.h"
#include "utility/VEDate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using koru::link::LinkError;

// KORU's documents as a fake: one meter "Meter 1"; the log echoes its parameters.
class FakeDataSource : public KOLevelwatcherLocalDataSource {
public:
    // Only "Meter 1" is known; any other name gives no document, which the HTTP route answers with
    // 404.
    std::optional<QByteArray> splDataDictionaryFromInstrument(const QString& name) override {
        if (throwing)
            throw std::runtime_error("builder broke");
        if (name != "Meter 1")
            return std::nullopt;
        return QByteArray("<root name=\"Meter 1\"><spl unit=\"dB(A)\">73.5</spl></root>");
    }
    std::optional<QByteArray> splControllers() override {
        return QByteArray("<splinstruments><instrument>Meter 1</instrument></splinstruments>");
    }
    std::optional<QByteArray>
    splLogDataWithParameters(const QMap<QString, QString>& parameters) override {
        // QMap iterates in key order, so the pairs are echoed sorted, such as instrumentName,
        // resolution, start, and the route test's expected body relies on that order.
        QStringList pairs;
        for (auto it = parameters.begin(); it != parameters.end(); ++it)
            pairs << it.key() + "=" + it.value();
        return ("<log " + pairs.join(' ') + "/>").toUtf8();
    }
    // The test sets this while the server is running and the source reads it, hence the atomic
    // flag.
    std::atomic<bool> throwing{false};
};

// KORU's real log document of one meter "Meter 1", whose log holds 125 records.
class LogDataSource : public KOLevelwatcherLocalDataSource {
public:
    // The 125 records lie one second apart from a fixed start and carry the same three levels, so
    // the log route's element counts depend only on resolution and start.
    LogDataSource() {
        auto log = std::make_shared<KOSPLLog>();
        log->setWeight(1633646452); // 'a_wt'
        log->setSpeed(1936486263);  // 'slow'
        const QDateTime start = VEDate::dateWithTimeIntervalSinceReferenceDate(8.0e8);
        for (int i = 0; i < 125; ++i)
            log->addSPL(60.0f, 50.0f, 55.0f, start.addSecs(i));
        KOSplMeterSnapshot meter;
        meter.weighting = log->weight();
        meter.speed = log->speed();
        meter.log = log;
        mOpen.push_back({QStringLiteral("Meter 1"), QStringLiteral("ID"), meter});
    }
    // All three documents are built from the same open-meter list with the same fixed time
    // argument, so the output does not depend on the clock.
    std::optional<QByteArray> splDataDictionaryFromInstrument(const QString& name) override {
        return KOSplDocuments::meterDocument(mOpen, name, 8.0e8);
    }
    std::optional<QByteArray> splControllers() override {
        return KOSplDocuments::meterListDocument(mOpen, 8.0e8);
    }
    std::optional<QByteArray>
    splLogDataWithParameters(const QMap<QString, QString>& parameters) override {
        return KOSplDocuments::logDocument(mOpen, parameters, 8.0e8);
    }

private:
    std::vector<KOSplOpenInstrument> mOpen;
};

// Binds a TCP socket to port 0 so the system picks a port, reads that port back and closes the
// socket; the port is known to be free only at that moment.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

class KOLocalLevelwatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        defaults =
            std::make_unique<koru::platform::UserDefaults>(folder.filePath("defaults.plist"));
    }

    // Defaults, queue and web folder come from the fixture. The host-address list is fixed, so the
    // advertised address is predictable: the default list yields 192.168.1.20. The fake source is
    // used unless another source is passed.
    std::unique_ptr<KOLocalLevelwatcher> makeServer(QStringList addresses = {"127.0.0.1",
                                                                             "192.168.1.20"},
                                                    KOLevelwatcherLocalDataSource* data = nullptr) {
        KOLocalLevelwatcher::Services services;
        services.defaults = defaults.get();
        services.backgroundQueue = &queue;
        services.program = LEVELWATCH_PROGRAM;
        services.docRoot = folder.filePath("web");
        services.hostAddresses = [addresses] { return addresses; };
        auto server = std::make_unique<KOLocalLevelwatcher>(std::move(services));
        server->setDataSource(data ? data : &source);
        return server;
    }

    struct Outcome {
        bool done = false;
        bool ok = false;
        std::optional<LinkError> error;
    };
    // Starts and runs the event loop until the completion has run and, after a success, the
    // address has been looked up.
    Outcome start(KOLocalLevelwatcher& server) {
        Outcome outcome;
        std::vector<int> statuses;
        auto connection = QObject::connect(&server, &KOLocalLevelwatcher::statusChanged,
                                           [&](int status) { statuses.push_back(status); });
        // The completion fills outcome by reference; that stays valid because the spin below waits
        // inside this frame until it has run.
        server.start([&](bool ok, std::optional<LinkError> error) { outcome = {true, ok, error}; });
        EXPECT_EQ(server.status(), KOLocalLevelwatcher::Starting);
        EXPECT_TRUE(server.isStarting());
        EXPECT_TRUE(koru::test::spinUntil([&] { return outcome.done; }, 30000));
        if (outcome.ok) {
            // The address lookup runs on the background queue, so the queue is drained first, then
            // the loop waits up to a second for the address to appear.
            queue.waitUntilIdle();
            koru::test::spinUntil([&] { return !server.addressString().isEmpty(); }, 1000);
        }
        QObject::disconnect(connection);
        EXPECT_FALSE(server.isStarting());
        // The first status change must be to Starting, whatever comes after it.
        EXPECT_EQ(statuses.front(), KOLocalLevelwatcher::Starting);
        return outcome;
    }

    QTemporaryDir folder;
    std::unique_ptr<koru::platform::UserDefaults> defaults;
    koru::platform::SerialQueue queue{"test.background"};
    FakeDataSource source;
};

TEST_F(KOLocalLevelwatcherTest, StartsTheServiceServesKorusDocumentsAndStops) {
    // A port of our own that is free now; the built-in one may be taken on a shared machine.
    const std::uint16_t port = freePort();
    defaults->setInteger("levelwatch.port", port);
    auto server = makeServer();
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(server->status(), KOLocalLevelwatcher::Stopped);
    std::vector<QString> addresses;
    QObject::connect(server.get(), &KOLocalLevelwatcher::addressStringChanged,
                     [&](const QString& address) { addresses.push_back(address); });

    const Outcome outcome = start(*server);
    ASSERT_TRUE(outcome.ok) << (outcome.error ? outcome.error->message.toStdString() : "");
    EXPECT_EQ(server->status(), KOLocalLevelwatcher::Running);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(defaults->integerForKey("levelwatch.port"), port);
    EXPECT_EQ(server->addressString(), QString("http://192.168.1.20:%1").arg(port));
    // addressStringChanged fired exactly once, with the final address.
    EXPECT_EQ(addresses, std::vector<QString>{server->addressString()});

    httplib::Client client("127.0.0.1", port);
    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    // The log route takes the meter from the path: instrumentName=Other in the query comes out as
    // Meter 1, and the fake echoes the parameters sorted by key.
    const Case cases[] = {
        {"/spl/Meter%201", 200, "<root name=\"Meter 1\"><spl unit=\"dB(A)\">73.5</spl></root>"},
        {"/spl/Nobody", 404, "Not Found"},
        {"/splinstruments", 200,
         "<splinstruments><instrument>Meter 1</instrument></splinstruments>"},
        {"/spl/Meter%201/log?start=5&resolution=10&instrumentName=Other", 200,
         "<log instrumentName=Meter 1 resolution=10 start=5/>"},
        {"/index.html", 200, ""}, // the seeded page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = client.Get(c.path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(result->body, c.body);
        }
    }
    // The seeded index page is served from the web folder, not from the data source.
    EXPECT_NE(client.Get("/index.html")->body.find("KORU SPL Server"), std::string::npos);

    // A failing builder answers "not found"; the service goes on.
    source.throwing = true;
    EXPECT_EQ(client.Get("/spl/Meter%201")->status, 404);
    source.throwing = false;

    // stop() sets the status to Stopped and clears the address at once, without running the event
    // loop.
    server->stop();
    EXPECT_EQ(server->status(), KOLocalLevelwatcher::Stopped);
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->addressString().isEmpty());
    // The stop is one-way; the next start's reply proves it was handled first.
    const Outcome again = start(*server);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(server->status(), KOLocalLevelwatcher::Running);
}

// A log asked for through the service with every kind of resolution: one that reads 0 (missing,
// empty, not a number, 0 itself) gives an element a minute, a negative one is refused.
TEST_F(KOLocalLevelwatcherTest, TheLogRouteAnswersEveryResolutionKoruAccepts) {
    defaults->setInteger("levelwatch.port", freePort());
    LogDataSource data;
    auto server = makeServer({"127.0.0.1"}, &data);
    const Outcome outcome = start(*server);
    ASSERT_TRUE(outcome.ok) << (outcome.error ? outcome.error->message.toStdString() : "");
    httplib::Client client("127.0.0.1", std::uint16_t(server->port()));
    struct Case {
        const char* query;
        int status;
        int elements;
        const char* lastRelativeTime;
    };
    // With 125 one-second records, a resolution that reads 0 gives 60-second steps at 0, 60 and
    // 120, so 3 elements. Resolution 1 gives all 125, the last at 124. "+7x" reads as 7, giving 0
    // to 119 in steps of 7, which is 18 elements. start=100 leaves one element at relative time 0.
    // A negative value, with a leading space or among repeated parameters, gets 400.
    const Case cases[] = {
        {"", 200, 3, "120"},
        {"?resolution=", 200, 3, "120"},
        {"?resolution=abc", 200, 3, "120"},
        {"?resolution=0", 200, 3, "120"},
        {"?resolution=-0", 200, 3, "120"},
        {"?resolution=60", 200, 3, "120"},
        {"?resolution=1", 200, 125, "124"},
        {"?resolution=%2B7x", 200, 18, "119"},
        {"?start=100&resolution=0", 200, 1, "0"},
        {"?resolution=-1", 400, 0, ""},
        {"?resolution=%20-5", 400, 0, ""},
        {"?resolution=-1&resolution=60", 400, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = client.Get(std::string("/spl/Meter%201/log") + c.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << result->body;
        if (c.status != 200)
            continue;
        const QByteArray body = QByteArray::fromStdString(result->body);
        EXPECT_EQ(body.count("<log "), c.elements) << result->body;
        // Only the last log element is checked for its relative time.
        const QByteArray last = body.mid(body.lastIndexOf("<log "));
        EXPECT_TRUE(last.contains(QByteArray("relativeTime=\"") + c.lastRelativeTime + '"'))
            << last.toStdString();
    }
    server->stop();
}

TEST_F(KOLocalLevelwatcherTest, RefusedStartsReportTheirErrorAndLeaveTheStatusStopped) {
    struct Case {
        const char* what;
        qint64 port;
        bool removeFolder;
        qint64 code;
    };
    // Ports outside 0 to 65535 fail with kErrorInvalidPort, and a removed web folder fails with
    // kErrorNoFolder; every case reports in the KOLevelwatcher domain.
    const Case cases[] = {
        {"port above 65535", 70000, false, koru::link::kErrorInvalidPort},
        {"negative port", -80, false, koru::link::kErrorInvalidPort},
        {"missing web folder", 8080, true, koru::link::kErrorNoFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = makeServer();
        server->setPort(c.port);
        if (c.removeFolder)
            QDir(server->docRoot()).removeRecursively();
        const Outcome outcome = start(*server);
        EXPECT_FALSE(outcome.ok);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "KOLevelwatcher");
        EXPECT_EQ(outcome.error->code, c.code);
        EXPECT_EQ(server->status(), KOLocalLevelwatcher::Stopped);
        EXPECT_FALSE(server->isRunning());
        // Neither setPort nor the refused start leaves the port in the defaults.
        EXPECT_EQ(defaults->objectForKey("levelwatch.port"), QVariant());
    }
}

TEST_F(KOLocalLevelwatcherTest, AServiceThatDiesSetsTheStatusStoppedAndTheNextStartRespawnsIt) {
    const std::uint16_t port = freePort();
    auto server = makeServer({"10.0.0.7"});
    server->setPort(port);
    Outcome outcome = start(*server);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(server->addressString(), QString("http://10.0.0.7:%1").arg(port));

    // Find the child (started from the background queue's thread) and kill it as a crash would.
    bool killed = false;
    // Each thread's /proc children file lists the processes it started. The service was started
    // from the queue's thread, so every task is scanned and any child whose command line contains
    // levelwatch is killed.
    QDir tasks(QString("/proc/%1/task").arg(::getpid()));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + "/children"));
        children.open(QIODevice::ReadOnly);
        for (const QString& pid :
             QString::fromLatin1(children.readAll()).split(' ', Qt::SkipEmptyParts)) {
            QFile command(QString("/proc/%1/cmdline").arg(pid));
            command.open(QIODevice::ReadOnly);
            if (command.readAll().contains("levelwatch"))
                killed = ::kill(pid.toInt(), SIGKILL) == 0;
        }
    }
    ASSERT_TRUE(killed);
    // The server notices the death by itself and drops to Stopped within the wait, clearing the
    // address.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return server->status() == KOLocalLevelwatcher::Stopped; }, 30000));
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->addressString().isEmpty());

    outcome = start(*server);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(server->status(), KOLocalLevelwatcher::Running);
}

// storedPort returns the built-in port when the key is absent or 0, and any other stored value as
// it is.
TEST(KOLocalLevelwatcher, StoredPortAndAddressChoice) {
    QTemporaryDir folder;
    koru::platform::UserDefaults defaults(folder.filePath("d.plist"));
    EXPECT_EQ(KOLocalLevelwatcher::storedPort(defaults), 1802465909);
    defaults.setInteger("levelwatch.port", 0);
    EXPECT_EQ(KOLocalLevelwatcher::storedPort(defaults), 1802465909);
    defaults.setInteger("levelwatch.port", 8080);
    EXPECT_EQ(KOLocalLevelwatcher::storedPort(defaults), 8080);

    struct Case {
        QStringList addresses;
        std::optional<QString> address;
    };
    // addressStringFor takes the first IPv4 address outside 127.x. Loopback, IPv6 and malformed
    // entries are passed over, and with none left there is no address.
    const Case cases[] = {
        {{"127.0.0.1", "192.168.0.4", "10.0.0.1"}, "http://192.168.0.4:29301"},
        {{"127.0.0.1"}, std::nullopt},
        {{}, std::nullopt},
        {{"127.1.2.3", "::1", "fe80::1"}, std::nullopt},
        {{"1.2.3", "10.1.1.1"}, "http://10.1.1.1:29301"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KOLocalLevelwatcher::addressStringFor(c.addresses, 29301), c.address)
            << c.addresses.join(',').toStdString();
}

// prepareWebFolder creates the folder with its three pages. Once the folder exists, an edited page
// is left as it is and a deleted page is not brought back. A plain file at the path makes it fail.
TEST(KOLocalLevelwatcher, TheWebFolderIsSeededOnceAndNeverTouchedAgain) {
    QTemporaryDir folder;
    const QString web = folder.filePath("support/levelwatch");
    ASSERT_TRUE(KOLocalLevelwatcher::prepareWebFolder(web));
    for (const char* page : {"index.html", "style.css", "levels.js"})
        EXPECT_TRUE(QFile::exists(web + "/" + page)) << page;
    QFile index(web + "/index.html");
    ASSERT_TRUE(index.open(QIODevice::ReadWrite | QIODevice::Truncate));
    index.write("mine");
    index.close();
    QFile::remove(web + "/style.css");
    ASSERT_TRUE(KOLocalLevelwatcher::prepareWebFolder(web));
    QFile again(web + "/index.html");
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "mine");
    EXPECT_FALSE(QFile::exists(web + "/style.css"));
    // A file where the folder should be is not replaced.
    const QString blocked = folder.filePath("blocked");
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(KOLocalLevelwatcher::prepareWebFolder(blocked));
}

// handleCall answers with a map: the document under "data", an error under "error", or an empty
// map when the source has nothing to give.
TEST(KOLocalLevelwatcher, DataRequestsAreTypeCheckedAndAnsweredFromTheSource) {
    QTemporaryDir folder;
    koru::platform::UserDefaults defaults(folder.filePath("d.plist"));
    koru::platform::SerialQueue queue("test");
    KOLocalLevelwatcher::Services services;
    services.defaults = &defaults;
    services.backgroundQueue = &queue;
    services.docRoot = folder.filePath("web");
    KOLocalLevelwatcher server(services);
    FakeDataSource source;

    // Without a source, every document is "not found".
    EXPECT_EQ(server.handleCall("requestSPLControllerNames", {}), QVariantMap{});
    server.setDataSource(&source);

    struct Case {
        const char* op;
        QVariantMap args;
        std::optional<QByteArray> data; // none: an empty reply
        qint64 error = 0;
    };
    // Arguments are type-checked: a name must be a string and the attributes a map of strings,
    // otherwise the reply is kErrorBadArguments. An operation the server does not handle gives
    // kErrorUnknownOperation.
    const Case cases[] = {
        {"requestDataDictionaryForSPLInstrument",
         {{"name", "Meter 1"}},
         QByteArray("<root name=\"Meter 1\"><spl unit=\"dB(A)\">73.5</spl></root>")},
        {"requestDataDictionaryForSPLInstrument", {{"name", "Other"}}, std::nullopt},
        {"requestDataDictionaryForSPLInstrument",
         {{"name", 5}},
         std::nullopt,
         koru::link::kErrorBadArguments},
        {"requestDataDictionaryForSPLInstrument", {}, std::nullopt, koru::link::kErrorBadArguments},
        {"requestSPLLogWithAttributes",
         {{"attributes", QVariantMap{{"instrumentName", "M"}, {"start", "3"}}}},
         QByteArray("<log instrumentName=M start=3/>")},
        {"requestSPLLogWithAttributes",
         {{"attributes", QVariantMap{{"start", 3}}}},
         std::nullopt,
         koru::link::kErrorBadArguments},
        {"requestSPLLogWithAttributes",
         {{"attributes", "start=3"}},
         std::nullopt,
         koru::link::kErrorBadArguments},
        {"startRemoteServer", {}, std::nullopt, koru::link::kErrorUnknownOperation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const std::optional<QVariantMap> reply = server.handleCall(c.op, c.args);
        ASSERT_TRUE(reply);
        if (c.error != 0) {
            EXPECT_EQ(LinkError::fromVariant(reply->value("error"))->code, c.error);
        } else if (c.data) {
            EXPECT_EQ(reply->value("data").toByteArray(), *c.data);
        } else {
            EXPECT_TRUE(reply->isEmpty());
        }
    }
    // A throwing source gives an empty reply, the same as a missing document.
    source.throwing = true;
    EXPECT_EQ(server.handleCall("requestDataDictionaryForSPLInstrument", {{"name", "Meter 1"}}),
              QVariantMap{});
}

// Status values -1, 0 and 1 give amber, red and green lights, and other values such as 2 or -7
// give grey. The colour is sampled at the centre of the 17 by 17 image, and a corner pixel is
// transparent.
TEST(KOStatusTransformer, EachStatusHasItsOwnLight) {
    const KOStatusTransformer transformer;
    const auto centre = [&](const QVariant& status) {
        const QImage image = transformer.transformedValue(status).value<QImage>();
        EXPECT_EQ(image.size(), QSize(17, 17));
        return image.pixelColor(9, 9);
    };
    const QColor starting = centre(-1);
    const QColor stopped = centre(0);
    const QColor running = centre(1);
    const QColor none = centre(2);
    EXPECT_GT(starting.red(), starting.blue() + 80); // amber
    EXPECT_GT(starting.green(), starting.blue() + 60);
    EXPECT_GT(stopped.red(), stopped.green() + 80);     // red
    EXPECT_GT(running.green(), running.red() + 80);     // green
    EXPECT_LT(std::abs(none.red() - none.green()), 10); // grey
    EXPECT_LT(std::abs(none.green() - none.blue()), 10);
    // A 64-bit 1 gives the same light as an int 1.
    EXPECT_EQ(centre(QVariant(qint64(1))), running);
    EXPECT_EQ(centre(-7), none);
    EXPECT_EQ(transformer.transformedValue(1).value<QImage>().pixelColor(0, 0).alpha(), 0);
}

} // namespace
