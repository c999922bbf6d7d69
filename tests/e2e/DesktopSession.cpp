/*
 * Supports end-to-end tests of the real program on a private X server. VirtualDisplay runs Xvfb
 * and learns its display name. WindowWatcher holds an xcb connection subscribed to the root
 * window's substructure events, so it sees each top-level map, reads titles, types, pixels and
 * positions, and sends close requests. TestAccount builds a temporary home with XDG folders and an
 * environment that points the program at them. The free helpers drive xdotool and chain the start
 * sequence: launch, wait for the titled window, wait for LastSessionID in the defaults file, then
 * start a recording take.
 */
#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>

namespace koru::test {

// Leaves m_name empty when Xvfb is absent, exits early, or prints nothing before the deadline, so
// started() then reports false.
VirtualDisplay::VirtualDisplay() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return;
    // The server prints its display number once it accepts connections.
    m_server.start(xvfb,
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1280x1024x24")});
    // With -displayfd 1 the server writes its display number to stdout, which QProcess reads. The
    // loop stops at the first full line, on expiry, or when the server exits, and each wait gets
    // only the remaining time.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_server.canReadLine() && !deadline.hasExpired() &&
           m_server.state() != QProcess::NotRunning)
        m_server.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    // For example, "99\n" trims to "99", which gives the name ":99".
    const QByteArray number = m_server.readLine().trimmed();
    if (!number.isEmpty())
        m_name = QStringLiteral(":") + QString::fromLatin1(number);
}

// terminate() sends SIGTERM; kill() follows only if the server is still running after
// kStartTimeoutMs.
VirtualDisplay::~VirtualDisplay() {
    m_server.terminate();
    if (!m_server.waitForFinished(kStartTimeoutMs))
        m_server.kill();
}

// On a connection error this returns early with m_ready false, so DesktopTest's SetUp assertion
// fails instead of the test using a dead connection.
WindowWatcher::WindowWatcher(const QString& display) {
    int screenNumber = 0;
    m_connection = xcb_connect(display.toLatin1().constData(), &screenNumber);
    if (xcb_connection_has_error(m_connection))
        return;
    // xcb_connect fills screenNumber from the display name; the root iterator is advanced that
    // many times to reach that screen.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    // With no window manager to reparent windows, SubstructureNotify on the root delivers a
    // MapNotify for every top-level window.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_connection, screens.data->root, XCB_CW_EVENT_MASK, &mask);
    m_protocols = atom("WM_PROTOCOLS");
    m_deleteWindow = atom("WM_DELETE_WINDOW");
    m_netName = atom("_NET_WM_NAME");
    m_utf8 = atom("UTF8_STRING");
    m_windowType = atom("_NET_WM_WINDOW_TYPE");
    m_dialogType = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    // Readiness depends only on the two atoms that close() needs.
    m_ready = m_protocols && m_deleteWindow;
}

WindowWatcher::~WindowWatcher() {
    xcb_disconnect(m_connection);
}

// Queued events are drained first, and all but MapNotify are discarded. The socket is polled only
// when the queue is empty. Because each poll may wait the full `ms`, unrelated events can stretch
// the total wait. Returns {0, empty} on timeout or poll error; with `ms` 0 it just empties the
// queue.
std::pair<xcb_window_t, QString> WindowWatcher::nextMappedWindow(int ms) {
    pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
    for (;;) {
        while (auto* event = xcb_poll_for_event(m_connection)) {
            // xcb allocates each event with malloc; the unique_ptr frees it on every path,
            // including the return.
            const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event,
                                                                                   &std::free);
            // Masking with 0x7f clears the bit that marks events sent with SendEvent, so those
            // maps count as well.
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
                continue;
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            return {map->window, title(map->window)};
        }
        if (::poll(&fd, 1, ms) <= 0)
            return {0, QString()};
    }
}

// Reads up to 32 atoms of _NET_WM_WINDOW_TYPE and reports true if any of them is the dialog type;
// a null reply gives false.
bool WindowWatcher::isDialog(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_windowType, XCB_ATOM_ATOM, 0, 32),
        nullptr);
    bool dialog = false;
    if (reply != nullptr) {
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        // The value length is in bytes, so 8 bytes yields 2 atoms.
        const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
        for (int i = 0; i < count; ++i)
            dialog = dialog || types[i] == m_dialogType;
    }
    std::free(reply);
    return dialog;
}

// This is the WM_DELETE_WINDOW protocol message a window manager sends when its close button is
// pressed; the program decides itself how to respond.
void WindowWatcher::close(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = m_protocols;
    message.data.data32[0] = m_deleteWindow;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // Without the flush the request could sit in xcb's buffer while the test waits for the program
    // to exit.
    xcb_flush(m_connection);
}

// Uses two round trips: the geometry supplies size and depth, then GetImage reads the whole window
// as a ZPixmap with every plane (~0u). Other depths give a null image.
QImage WindowWatcher::grab(xcb_window_t window) {
    auto* geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (geometry == nullptr)
        return {};
    const int width = geometry->width;
    const int height = geometry->height;
    const int depth = geometry->depth;
    std::free(geometry);
    auto* reply =
        xcb_get_image_reply(m_connection,
                            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          std::uint16_t(width), std::uint16_t(height), ~0u),
                            nullptr);
    if (reply == nullptr)
        return {};
    QImage image;
    // A 24-bit visual comes as 32 bits per pixel, blue first: Qt's RGB32 on a little-endian host.
    if (depth == 24 || depth == 32) {
        const auto* data = xcb_get_image_data(reply);
        const int length = xcb_get_image_data_length(reply);
        // Guards against a short reply; for example, 1280x1024 needs 5,242,880 bytes. copy()
        // detaches the image from the reply buffer, which is freed next.
        if (length >= width * height * 4)
            image = QImage(data, width, height, width * 4, QImage::Format_RGB32).copy();
    }
    std::free(reply);
    return image;
}

// Translates the window's origin (0,0) into root coordinates. If that call fails, the rect keeps
// its parent-relative position.
QRect WindowWatcher::geometry(xcb_window_t window) {
    auto* reply =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (reply == nullptr)
        return {};
    QRect rect(reply->x, reply->y, reply->width, reply->height);
    const xcb_window_t root = reply->root;
    std::free(reply);
    // The position is relative to the parent; ask for it on the root window.
    auto* translated = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, root, 0, 0), nullptr);
    if (translated != nullptr) {
        rect.moveTo(translated->dst_x, translated->dst_y);
        std::free(translated);
    }
    return rect;
}

// only_if_exists is 0, so a missing atom is created; NONE comes back only when the reply fails.
xcb_atom_t WindowWatcher::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

// Reads at most 1024 32-bit units (4096 bytes) of _NET_WM_NAME typed UTF8_STRING. Longer titles
// are cut, and windows that set only WM_NAME read as empty.
QString WindowWatcher::title(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_netName, m_utf8, 0, 1024),
        nullptr);
    QString text;
    if (reply != nullptr)
        text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                 xcb_get_property_value_length(reply));
    std::free(reply);
    return text;
}

// The XXXXXX in the template is replaced by random characters, and the folder is removed when
// m_root is destroyed. The runtime folder is set to owner-only access, as XDG_RUNTIME_DIR
// requires.
TestAccount::TestAccount() : m_root(QDir(testRoot()).filePath("account-XXXXXX")) {
    const QDir root(m_root.path());
    for (const char* sub : {"home", "config", "data", "state", "cache", "runtime"})
        root.mkpath(sub);
    QFile::setPermissions(root.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Starts from the test's own environment and removes WAYLAND_DISPLAY and XAUTHORITY, so neither
// points the program at the host's session.
QProcessEnvironment TestAccount::environment(const QString& display) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY"})
        environment.remove(name);
    // Left unset, libdbus would launch a bus through the X display and write below the home
    // folder; an address where nothing listens means no session bus, and nothing written.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder("runtime") + "/no-bus");
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("KORU_AUDIO_API", "virtual");
    environment.insert("HOME", folder("home"));
    environment.insert("XDG_CONFIG_HOME", folder("config"));
    environment.insert("XDG_DATA_HOME", folder("data"));
    environment.insert("XDG_STATE_HOME", folder("state"));
    environment.insert("XDG_CACHE_HOME", folder("cache"));
    environment.insert("XDG_RUNTIME_DIR", folder("runtime"));
    return environment;
}

bool TestAccount::acceptLicence() const {
    return platform::PropertyList::write(defaultsFile(), QVariantMap{{"sla_accept", true}},
                                         platform::PlistFormat::Xml);
}

// Polls every 20 ms until LastSessionID is non-empty; a missing or unreadable file reads as an
// empty map and keeps the loop waiting. Program state is checked before the deadline, so an early
// exit reports the program's output.
QString TestAccount::waitForStartUp(QProcess& program) const {
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (platform::PropertyList::read(defaultsFile())
               .value.toMap()
               .value("LastSessionID")
               .toString()
               .isEmpty()) {
        if (program.state() != QProcess::Running)
            return QStringLiteral("the program ended: ") + QString::fromUtf8(program.readAll());
        if (deadline.hasExpired())
            return QStringLiteral("start-up never finished");
        QThread::msleep(20);
    }
    return {};
}

// Visibility is stored as the integer 1 or 0, and the identifier key appears only when one is
// given.
QVariantMap sessionInstrument(const char* kind, const char* name, bool visible,
                              const char* identifier) {
    QVariantMap entry{{"KOType", kind},
                      {"InstrumentController.Name", name},
                      {"InstrumentController.WindowVisible", visible ? 1 : 0}};
    if (identifier != nullptr)
        entry.insert("InstrumentController.Identifier", identifier);
    return entry;
}

QVariantMap sessionGenerator(bool muted, bool windowVisible) {
    return {{"KOType", "KOSignalGeneratorWrapper"},
            {"SignalGenerator.Frequency", 1000.0},
            {"SignalGenerator.Amplitude", 0.5},
            {"SignalGenerator.Sweep.Frequency.Low", 20.0},
            {"SignalGenerator.Sweep.Frequency.High", 20000.0},
            {"SignalGenerator.Sweep.Speed", 1.0},
            {"SignalGenerator.Signal.Type", 0},
            {"SignalGenerator.Mute", muted},
            {"Window.IsVisible", windowVisible ? 1 : 0}};
}

// Hidden and System include dot-files and special files such as sockets; folders themselves are
// not listed, so empty folders count as no files.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QString xdotoolProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("xdotool"));
}

// Only DISPLAY is overridden. If xdotool is missing, the start fails, waitForFinished returns
// false, and the expectation fails.
QString runXdotool(const QString& display, const QStringList& arguments) {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(environment);
    tool.start(xdotoolProgram(), arguments);
    EXPECT_TRUE(tool.waitForFinished(kStartTimeoutMs))
        << "xdotool " << arguments.join(' ').toStdString();
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// Each wait is bounded by the remaining time. Windows with other titles are consumed, so later
// callers will not see them.
bool waitForWindow(WindowWatcher& windows, const QString& title, int ms) {
    for (const QDeadlineTimer deadline(ms); !deadline.hasExpired();) {
        const auto [window, shown] = windows.nextMappedWindow(int(deadline.remainingTime()));
        if (window == 0)
            return false;
        if (shown == title)
            return true;
    }
    return false;
}

// The ASSERT macros return only from this helper; callers must check for a fatal failure before
// going on.
void startKoruShowing(QProcess& koru, const TestAccount& account, const QString& display,
                      WindowWatcher& windows, const QStringList& arguments, const QString& title) {
    koru.setProcessEnvironment(account.environment(display));
    koru.setProcessChannelMode(QProcess::MergedChannels);
    koru.start(QStringLiteral(KORU_PROGRAM), arguments);
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    ASSERT_TRUE(waitForWindow(windows, title, kStartTimeoutMs))
        << "no window " << title.toStdString() << " came\n"
        << koru.readAll().toStdString();
    const QString started = account.waitForStartUp(koru);
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
}

void startTake(const QString& display, WindowWatcher& windows, const QProcess& koru,
               const QString& recorder, const QString& takes, qint64 bytes, int ms,
               const std::function<QString()>& log, QString& take) {
    // The record button is the last item of the recorder's toolbar, at its right end. The window
    // may still be settling its size as it comes, and with no window manager a key may reach the
    // panel before it hears of its focus: each step is tried again until it shows its effect.
    const auto run = [&](const QStringList& arguments) { return runXdotool(display, arguments); };
    // Only the first match is kept; the anchors require the exact title.
    const QString window = run({"search", "--name", "^" + recorder + "$"}).section('\n', 0, 0);
    ASSERT_FALSE(window.isEmpty());
    xcb_window_t panel = 0;
    // Makes up to ten attempts, and each one waits up to 3 s for a window to map.
    for (int attempt = 0; attempt < 10 && panel == 0; ++attempt) {
        // Parses the --shell output; for example, "WIDTH=640" gives 640, so the click lands at x
        // 616, y 22.
        const int width = run({"getwindowgeometry", "--shell", window})
                              .section("WIDTH=", 1)
                              .section('\n', 0, 0)
                              .toInt();
        ASSERT_GT(width, 40);
        // Drops maps that were queued before the click, so the next mapped window is the one the
        // click caused.
        while (windows.nextMappedWindow(0).first != 0) {
        }
        run({"mousemove", "--window", window, QString::number(width - 24), "22", "click", "1"});
        const auto [mapped, title] = windows.nextMappedWindow(3000);
        if (title == "Record to File")
            panel = mapped;
    }
    ASSERT_NE(panel, 0u) << "no file panel; log:\n" << log().toStdString();
    take.clear();
    for (const QDeadlineTimer deadline(ms); take.isEmpty();) {
        ASSERT_FALSE(deadline.hasExpired()) << "no recording; log:\n" << log().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running);
        // Return is pressed only while the panel is visible; once confirmed it unmaps, and only
        // the file check keeps running.
        if (!run({"search", "--onlyvisible", "--name", "^Record to File$"}).isEmpty()) {
            run({"windowfocus", "--sync", QString::number(panel)});
            run({"key", "Return"});
        }
        // Frames are reaching the file.
        const QStringList files = QDir(takes).entryList(QDir::Files);
        // Accepts only a lone file larger than `bytes`; with two or more files the loop keeps
        // waiting until the deadline fails it.
        if (files.size() == 1 && QFileInfo(takes + "/" + files.front()).size() > bytes)
            take = takes + "/" + files.front();
        else
            QThread::msleep(50);
    }
}

} // namespace koru::test
