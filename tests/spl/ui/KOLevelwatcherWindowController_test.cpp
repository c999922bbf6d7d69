/*
 * Tests the server window controller against a real local server. SetUp points the UI prompter at
 * a scripted recorder, keeps the defaults and web root in a temporary folder, gives the server a
 * serial background queue and one fixed host address, and opens the window. The tests click the
 * buttons and read back the status light, the button states, the link text and whatever the
 * prompter received. A start is followed until it reaches Running; an out-of-range port must end
 * in an alert.
 */
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "shell/ScriptedUiPrompter.h"
#include "spl/KOLocalLevelwatcher.h"
#include "spl/KOStatusTransformer.h"
#include "spl/ui/KOLevelwatcherWindowController.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Asks the kernel for an unused TCP port by binding to port 0 (the value-initialised address
// leaves sin_port zero), reads the assigned port back and closes the socket.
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

class KOLevelwatcherWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the controller exists, so each URL opening and alert lands in the
        // recorder the tests inspect.
        koru::setUiPrompter(&prompter);
        KOLocalLevelwatcher::Services services;
        services.defaults = &defaults;
        services.backgroundQueue = &queue;
        services.program = LEVELWATCH_PROGRAM;
        services.docRoot = folder.filePath("web");
        services.hostAddresses = [] { return QStringList{"192.168.7.7"}; };
        server = std::make_unique<KOLocalLevelwatcher>(std::move(services));
        controller = std::make_unique<KOLevelwatcherWindowController>(*server);
        controller->showWindow();
    }

    QImage light() const { return controller->statusLight()->pixmap().toImage(); }

    // Members are built in declaration order, so folder exists before defaults uses its path. They
    // are destroyed in reverse, so the controller, which holds a reference to *server, goes before
    // the server.
    koru::test::ScriptedUiPrompter prompter;
    QTemporaryDir folder;
    koru::platform::UserDefaults defaults{folder.filePath("defaults.plist")};
    koru::platform::SerialQueue queue{"test.background"};
    std::unique_ptr<KOLocalLevelwatcher> server;
    std::unique_ptr<KOLevelwatcherWindowController> controller;
};

TEST_F(KOLevelwatcherWindowControllerTest, StartShowsTheAddressStopClearsItAndTheLightFollows) {
    EXPECT_EQ(controller->window()->windowTitle(), "SPL Server");
    EXPECT_EQ(light(), KOStatusTransformer::imageForStatus(0));
    EXPECT_FALSE(controller->stopButton()->isEnabled());
    EXPECT_FALSE(controller->linkButton()->isEnabled());

    const std::uint16_t port = freePort();
    server->setPort(port);
    const QString address = QString("http://192.168.7.7:%1").arg(port);
    QTest::mouseClick(controller->startButton(), Qt::LeftButton);
    // Start stays disabled while the server is starting, and the light shows status -1 for that
    // phase.
    EXPECT_FALSE(controller->startButton()->isEnabled()); // while starting
    EXPECT_EQ(light(), KOStatusTransformer::imageForStatus(-1));
    // Spins the event loop with a limit of 30000 until the start leaves Starting either way; the
    // next line then requires it to be Running.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return server->status() != KOLocalLevelwatcher::Starting; }, 30000));
    ASSERT_EQ(server->status(), KOLocalLevelwatcher::Running);
    // Lets pending background work finish before the link button is polled.
    queue.waitUntilIdle();
    ASSERT_TRUE(koru::test::spinUntil([&] { return controller->linkButton()->isEnabled(); }));
    EXPECT_EQ(controller->linkButton()->text(), address);
    EXPECT_EQ(controller->linkButton()->property("urlString").toString(), address);
    EXPECT_EQ(light(), KOStatusTransformer::imageForStatus(1));
    EXPECT_TRUE(controller->stopButton()->isEnabled());

    QTest::mouseClick(controller->linkButton(), Qt::LeftButton);
    ASSERT_EQ(prompter.openedUrls.size(), 1u);
    EXPECT_EQ(prompter.openedUrls[0], QUrl(address));

    // Stopping is checked right after the click without spinning, so the light and link button
    // must update synchronously.
    QTest::mouseClick(controller->stopButton(), Qt::LeftButton);
    EXPECT_EQ(light(), KOStatusTransformer::imageForStatus(0));
    EXPECT_FALSE(controller->linkButton()->isEnabled());
    EXPECT_TRUE(prompter.alerts.empty());
}

TEST_F(KOLevelwatcherWindowControllerTest, AFailedStartIsShownInAnAlert) {
    // 70000 does not fit a 16-bit port, so the start must fail with the range message the alert
    // text repeats.
    server->setPort(70000);
    QTest::mouseClick(controller->startButton(), Qt::LeftButton);
    ASSERT_TRUE(koru::test::spinUntil([&] { return !prompter.alerts.empty(); }));
    EXPECT_EQ(prompter.alerts[0].messageText, "The SPL server could not be started.");
    EXPECT_EQ(prompter.alerts[0].informativeText, "The port 70000 is not between 1 and 65535.");
    EXPECT_EQ(light(), KOStatusTransformer::imageForStatus(0));
}

// The folder button must open the same "web" docRoot given in SetUp, as a local-file URL.
TEST_F(KOLevelwatcherWindowControllerTest, ShowWebFolderOpensTheFolder) {
    QTest::mouseClick(controller->showFolderButton(), Qt::LeftButton);
    ASSERT_EQ(prompter.openedUrls.size(), 1u);
    EXPECT_EQ(prompter.openedUrls[0], QUrl::fromLocalFile(folder.filePath("web")));
}

} // namespace
