#pragma once

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <functional>
#include <utility>

namespace koru::test {

constexpr int kStartTimeoutMs = 30000;

// An X server of the test's own, with nothing else on it: no window manager, no desktop.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();

    bool started() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }

private:
    QProcess m_server;
    QString m_name;
};

// Watches the display's top-level windows as they appear and can close one the way a window
// manager's close button does.
class WindowWatcher {
public:
    explicit WindowWatcher(const QString& display);
    ~WindowWatcher();

    bool ready() const { return m_ready; }

    // The next window mapped on the display and its title, or 0 when none came within `ms`.
    std::pair<xcb_window_t, QString> nextMappedWindow(int ms);
    // Whether the window asks to be treated as a dialogue (message boxes, panels).
    bool isDialog(xcb_window_t window);
    void close(xcb_window_t window);
    // The window's pixels as the X server holds them (null when it cannot be read).
    QImage grab(xcb_window_t window);
    // Where the window lies on the screen (null when it cannot be read). With no window manager
    // this is the frame the program gave it.
    QRect geometry(xcb_window_t window);

private:
    xcb_atom_t atom(const char* name);
    QString title(xcb_window_t window);

    xcb_connection_t* m_connection = nullptr;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_deleteWindow = XCB_ATOM_NONE;
    xcb_atom_t m_netName = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    xcb_atom_t m_windowType = XCB_ATOM_NONE;
    xcb_atom_t m_dialogType = XCB_ATOM_NONE;
    bool m_ready = false;
};

// A user account of its own: home and XDG folders in a temporary folder, and the environment
// that starts a program of ours in it on `display`, with the virtual audio input and a session
// bus address where no bus listens.
class TestAccount {
public:
    TestAccount();

    bool valid() const { return m_root.isValid(); }
    QString folder(const char* sub) const { return QDir(m_root.path()).filePath(sub); }
    QProcessEnvironment environment(const QString& display) const;
    QString defaultsFile() const { return folder("config") + "/KORU/defaults.plist"; }
    // Writes the user defaults of someone who has agreed to the licence; false when it cannot.
    bool acceptLicence() const;
    // Empty once a run of the program has finished starting up in this account (it stores its
    // identity then, and handles SIGTERM from then on); otherwise why it did not.
    QString waitForStartUp(QProcess& program) const;

private:
    QTemporaryDir m_root;
};

// xdotool's path; empty when it is not installed.
QString xdotoolProgram();

// A test of the real program: a display of its own with its windows watched, and an account of
// its own. Skipped where Xvfb cannot be started.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started())
            GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(windows.ready());
        ASSERT_TRUE(account.valid());
    }

    VirtualDisplay display;
    WindowWatcher windows{display.name()};
    TestAccount account;
};

// A desktop test that acts as the user with xdotool, skipped where it is not installed.
class XdotoolDesktopTest : public DesktopTest {
protected:
    void SetUp() override {
        if (xdotoolProgram().isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
        DesktopTest::SetUp();
    }
};

QStringList filesBelow(const QString& folder);

// Runs xdotool against `display`, as a user's pointer and keyboard would act, and returns what it
// printed (trimmed); a run that does not finish in time is a test failure.
QString runXdotool(const QString& display, const QStringList& arguments);

// Whether a window titled `title` is mapped within `ms`; windows that come before it are passed
// over.
bool waitForWindow(WindowWatcher& windows, const QString& title, int ms);
// Starts KORU in `account` on `display` with `arguments` (its output merged) and waits for its
// window titled `title` and for it to finish starting up; fails the test fatally when it does not.
void startKoruShowing(QProcess& koru, const TestAccount& account, const QString& display,
                      WindowWatcher& windows, const QStringList& arguments, const QString& title);
// Clicks the record button of the recorder window titled `recorder` until its "Record to File"
// panel shows, then confirms the panel until the one file in `takes` holds more than `bytes`:
// `take` is then its path. Fails the test fatally, saying `log`, when that does not happen while
// `koru` runs within `ms`.
void startTake(const QString& display, WindowWatcher& windows, const QProcess& koru,
               const QString& recorder, const QString& takes, qint64 bytes, int ms,
               const std::function<QString()>& log, QString& take);

// An instrument as a session file lists it.
QVariantMap sessionInstrument(const char* kind, const char* name, bool visible = true,
                              const char* identifier = nullptr);
// A session's signal generator: a 1 kHz sine at half scale.
QVariantMap sessionGenerator(bool muted, bool windowVisible);

} // namespace koru::test
