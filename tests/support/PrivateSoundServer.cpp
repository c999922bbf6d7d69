/*
 * Runs a PulseAudio or PipeWire sound server of the test's own. Each child process is kept in a
 * Daemon record with the program, arguments and environment it started with, so
 * restartPulseService() can start it again in place. start() checks the tools and the socket path,
 * runs the kind's start sequence, then points this process's PULSE_SERVER at the private socket.
 * The destructor stops the children newest first and restores that variable. Readiness is judged
 * from outside, through socket connects, pactl output and printed lines polled every 50 ms up to a
 * limit.
 */
#include "support/PrivateSoundServer.h"

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <numbers>

namespace koru::test {

// One child with what started it; m_daemons holds these by unique_ptr, so references returned by
// spawn() stay valid as more are added.
struct PrivateSoundServer::Daemon {
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
    ChildProcess process;
    bool server = true; // frozen, thawed and killed with the sound server
};

namespace {

// Limit for each start step: a socket answering, the sink listed, a tone playing.
constexpr int kStartMs = 15000;
constexpr int kPollMs = 50;

// Ready means a connect succeeds; the socket is closed at once. The path must leave room for the
// terminating zero in sun_path, or the check gives false.
bool socketAnswers(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.isEmpty() || bytes.size() >= int(sizeof(sockaddr_un::sun_path)))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The conditions here are answered by other processes, so they are asked at a calm pace.
bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    // Past the deadline the condition is asked once more, so one that turned true during the last
    // sleep still counts.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QThread::msleep(kPollMs);
    }
    return true;
}

QString findProgram(const char* name) {
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A 16-bit stereo 48 kHz WAV at a quarter of full scale, both channels alike. Example: 2 seconds
// give 96000 frames and 384000 data bytes, and the RIFF length is 36 + 384000.
QByteArray toneWave(double hz, int seconds) {
    constexpr int kRate = 48000;
    constexpr int kChannels = 2;
    const quint32 frames = quint32(seconds) * kRate;
    const quint32 dataBytes = frames * kChannels * 2;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(kChannels) << quint32(kRate)
        << quint32(kRate * kChannels * 2) << quint16(kChannels * 2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (quint32 i = 0; i < frames; ++i) {
        const auto sample =
            qint16(std::lround(0.25 * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * i / kRate)));
        for (int c = 0; c < kChannels; ++c)
            out << sample;
    }
    return bytes;
}

// The second tab-separated field is compared whole, so a line "3\tkoru_null\t…" matches koru_null
// but not koru_nul.
bool listsName(const QByteArray& shortList, const QString& name) {
    for (const QByteArray& line : shortList.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() > 1 && QString::fromUtf8(fields.at(1)) == name)
            return true;
    }
    return false;
}

} // namespace

PrivateSoundServer::PrivateSoundServer(Kind kind) : m_kind(kind) {}

PrivateSoundServer::~PrivateSoundServer() {
    // Reverse start order: for PipeWire the bus, spawned first, stops last, after the daemons that
    // use it.
    for (auto it = m_daemons.rbegin(); it != m_daemons.rend(); ++it)
        (*it)->process.stop(3000);
    // Restored only if start() set it; a null saved value means the variable was unset, so it is
    // removed rather than left empty.
    if (m_serverVariableSet) {
        if (m_previousServer.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_previousServer);
    }
}

bool PrivateSoundServer::installed(Kind kind) {
    // pactl and paplay serve both kinds; PipeWire also needs its session manager, its pulse
    // service, pw-cli and a bus daemon.
    QList<const char*> programs{"pactl", "paplay"};
    if (kind == Kind::PulseAudio)
        programs << "pulseaudio";
    else
        programs << "pipewire"
                 << "wireplumber"
                 << "pipewire-pulse"
                 << "pw-cli"
                 << "dbus-daemon";
    for (const char* program : programs)
        if (findProgram(program).isEmpty())
            return false;
    return true;
}

QString PrivateSoundServer::kindName(Kind kind) {
    return kind == Kind::PulseAudio ? QStringLiteral("PulseAudio") : QStringLiteral("PipeWire");
}

QString PrivateSoundServer::pulseSocket() const {
    return m_runtime.filePath(QStringLiteral("pulse/native"));
}

QString PrivateSoundServer::sinkName() const {
    return m_kind == Kind::PulseAudio ? QStringLiteral("koru_null") : QStringLiteral("koru_pwnull");
}

QString PrivateSoundServer::sinkDescription() const {
    return m_kind == Kind::PulseAudio ? QStringLiteral("Null Output")
                                      : QStringLiteral("KORU PW Null");
}

QList<QPair<QString, QString>> PrivateSoundServer::clientVariables() const {
    QList<QPair<QString, QString>> variables{
        {QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path()},
        {QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + pulseSocket()}};
    // m_busAddress is empty until startPipeWire() reads it from the private bus.
    if (m_kind == Kind::PipeWire) {
        variables.append({QStringLiteral("PIPEWIRE_RUNTIME_DIR"), m_runtime.path()});
        variables.append({QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress});
    }
    return variables;
}

QProcessEnvironment PrivateSoundServer::clientEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    for (const auto& [name, value] : clientVariables())
        environment.insert(name, value);
    return environment;
}

// The servers keep their settings and state in the runtime folder, so nothing of a user's
// desktop (or of an earlier test) reaches them, and they leave nothing behind.
QProcessEnvironment PrivateSoundServer::serverEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString runtime = m_runtime.path();
    // start() sets PULSE_SERVER in this process, so without the removal a later server would
    // inherit a client setting.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("HOME"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), runtime + QStringLiteral("/state"));
    if (m_kind == Kind::PipeWire) {
        environment.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("PIPEWIRE_LOG_SYSTEMD"), QStringLiteral("false"));
    } else {
        // Kept off a desktop's session bus, and from launching one of its own.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + runtime + QStringLiteral("/no-bus"));
    }
    return environment;
}

PrivateSoundServer::Daemon& PrivateSoundServer::spawn(const QString& program,
                                                      const QStringList& arguments,
                                                      const QProcessEnvironment& environment) {
    auto daemon = std::make_unique<Daemon>();
    daemon->program = program;
    daemon->arguments = arguments;
    daemon->environment = environment;
    daemon->process.start(program, arguments, environment); // a failure shows as not running
    m_daemons.push_back(std::move(daemon));
    return *m_daemons.back();
}

QString PrivateSoundServer::tail(const Daemon& daemon) const {
    const QString said = QString::fromLocal8Bit(daemon.process.output());
    // The last 2000 characters only, after the program's file name, so a failure message stays
    // short.
    return QFileInfo(daemon.program).fileName() + QStringLiteral(" said: ") + said.right(2000);
}

QString PrivateSoundServer::serviceReport() const {
    Daemon* service = pulseService();
    if (!service)
        return QStringLiteral("no PulseAudio-protocol server was started");
    return (service->process.running() ? QStringLiteral("the server runs; ")
                                       : QStringLiteral("the server has ended; ")) +
           tail(*service);
}

// Worked out afresh on each call, so a daemon that ended between two loops drops out of the
// second; the bus and the tone player never appear.
std::vector<PrivateSoundServer::Daemon*> PrivateSoundServer::servers() const {
    std::vector<Daemon*> list;
    for (const auto& daemon : m_daemons)
        if (daemon->server && daemon->process.running())
            list.push_back(daemon.get());
    return list;
}

// Found by program file name, first match; restartPulseService() restarts that same record, so it
// is still found after a restart.
PrivateSoundServer::Daemon* PrivateSoundServer::pulseService() const {
    const QString name = m_kind == Kind::PulseAudio ? QStringLiteral("pulseaudio")
                                                    : QStringLiteral("pipewire-pulse");
    for (const auto& daemon : m_daemons)
        if (QFileInfo(daemon->program).fileName() == name)
            return daemon.get();
    return nullptr;
}

QString PrivateSoundServer::start() {
    if (!m_runtime.isValid())
        return QStringLiteral("no runtime folder");
    if (!installed(m_kind))
        return kindName(m_kind) + QStringLiteral(" is not installed");
    // A failed start leaves its spawned children in m_daemons, so a second start() is refused
    // whether the first succeeded or not.
    if (!m_daemons.empty())
        return QStringLiteral("started already");
    // Sockets take at most 107 bytes of path.
    if (QFile::encodeName(pulseSocket()).size() >= int(sizeof(sockaddr_un::sun_path)))
        return QStringLiteral("the runtime folder's path is too long for a socket");
    // The folders serverEnvironment() names as XDG_CONFIG_HOME and XDG_STATE_HOME.
    QDir(m_runtime.path()).mkpath(QStringLiteral("config"));
    QDir(m_runtime.path()).mkpath(QStringLiteral("state"));
    const QString failure = m_kind == Kind::PulseAudio ? startPulseAudio() : startPipeWire();
    if (!failure.isEmpty())
        return failure;
    // Read before the first overwrite, so the destructor can tell an unset variable, null here,
    // from one set empty.
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + pulseSocket()).toUtf8());
    m_serverVariableSet = true;
    return {};
}

QString PrivateSoundServer::startPulseAudio() {
    // A foreground server that never exits idle, loading only the native socket, the null sink
    // named by sinkName() and a 1 kHz sine source at 48 kHz.
    Daemon& service =
        spawn(findProgram("pulseaudio"),
              // The daemon's CPU limiter ends it when its real-time threads hold a core past
              // their share, which a machine loaded on purpose beside the tests brings about:
              // the connection is then lost mid-test for no fault of the client.
              {"-n", "--daemonize=no", "--exit-idle-time=-1", "--no-cpu-limit=true", "-L",
               "module-native-protocol-unix", "-L", "module-null-sink sink_name=" + sinkName(),
               "-L", "module-sine-source rate=48000 frequency=1000"},
              serverEnvironment());
    // pactl cannot list sinks until the socket answers, so the socket is awaited first.
    if (const QString failure = waitForPulseService(service); !failure.isEmpty())
        return failure;
    return waitForSink(kStartMs);
}

QString PrivateSoundServer::waitForPulseService(Daemon& service) {
    // Polling also ends when the service exits; the socket is asked once more, so the result does
    // not depend on why polling stopped.
    pollUntil([&] { return socketAnswers(pulseSocket()) || !service.process.running(); }, kStartMs);
    if (!socketAnswers(pulseSocket()))
        return QStringLiteral("the PulseAudio-protocol socket never answered; ") + tail(service);
    return {};
}

QString PrivateSoundServer::waitForSink(int timeoutMs) {
    const bool listed = pollUntil(
        [&] {
            // Each pactl gets two seconds inside the overall limit; a failed or timed-out run
            // counts as not listed yet.
            const auto sinks = pactl({"list", "short", "sinks"}, 2000);
            return sinks && listsName(*sinks, sinkName());
        },
        timeoutMs);
    if (listed)
        return {};
    Daemon* service = pulseService();
    return QStringLiteral("the sink %1 is not listed").arg(sinkName()) +
           (service ? QStringLiteral("; ") + tail(*service) : QString());
}

QString PrivateSoundServer::startPipeWire() {
    // Keeps the session manager off the machine's sound cards, cameras and Bluetooth, which
    // belong to the user's own server (and which a container lacks).
    const QString config = m_runtime.filePath(QStringLiteral("config/wireplumber"));
    QDir().mkpath(config + QStringLiteral("/main.lua.d"));
    QDir().mkpath(config + QStringLiteral("/bluetooth.lua.d"));
    if (!writeFile(config + QStringLiteral("/main.lua.d/51-koru-private.lua"),
                   "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                   "libcamera_monitor.enabled = false\n") ||
        !writeFile(config + QStringLiteral("/bluetooth.lua.d/51-koru-private.lua"),
                   "bluez_monitor.enabled = false\n"))
        return QStringLiteral("cannot write the session manager's settings");

    // The private session bus, as a child of ours; it prints its address once it listens.
    Daemon& bus = spawn(findProgram("dbus-daemon"),
                        {"--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + m_runtime.filePath(QStringLiteral("bus")),
                         "--print-address"},
                        serverEnvironment());
    // Not a sound server: freeze(), thaw() and kill() leave the bus running for the others.
    bus.server = false;
    QByteArray printed;
    pollUntil(
        [&] {
            printed = bus.process.output();
            return printed.contains('\n') || !bus.process.running();
        },
        kStartMs);
    // Read again after polling, since the loop may have ended on the deadline or on the daemon's
    // exit.
    printed = bus.process.output();
    if (!printed.contains('\n'))
        return QStringLiteral("the private session bus did not start: ") +
               QString::fromLocal8Bit(printed);
    // Must be set before the next spawn: serverEnvironment() copies m_busAddress into every later
    // child.
    m_busAddress = QString::fromUtf8(printed.left(printed.indexOf('\n')).trimmed());

    Daemon& pipewire = spawn(findProgram("pipewire"), {}, serverEnvironment());
    const QString pipewireSocket = m_runtime.filePath(QStringLiteral("pipewire-0"));
    pollUntil([&] { return socketAnswers(pipewireSocket) || !pipewire.process.running(); },
              kStartMs);
    if (!socketAnswers(pipewireSocket))
        return QStringLiteral("pipewire never answered; ") + tail(pipewire);

    // Not awaited here; the session manager's work shows later, as the sink and the default
    // choices.
    spawn(findProgram("wireplumber"), {}, serverEnvironment());
    if (const QString failure =
            waitForPulseService(spawn(findProgram("pipewire-pulse"), {}, serverEnvironment()));
        !failure.isEmpty())
        return failure;

    // A node of PipeWire's own, not the service's, so it outlives a restart of the service.
    ChildProcess create;
    // A two-channel null audio sink named by sinkName(), so waitForSink() and pactl find it like
    // PulseAudio's.
    create.start(findProgram("pw-cli"),
                 {"create-node", "adapter",
                  "{ factory.name=support.null-audio-sink node.name=" + sinkName() +
                      " node.description=\"" + sinkDescription() +
                      "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"},
                 serverEnvironment());
    // Killed on timeout, so a hung pw-cli does not outlive the start.
    if (!create.waitForFinished(10000)) {
        create.kill();
        return QStringLiteral("pw-cli create-node did not finish");
    }
    if (!create.succeeded())
        return QStringLiteral("pw-cli create-node failed: ") +
               QString::fromLocal8Bit(create.output());
    if (const QString failure = waitForSink(kStartMs); !failure.isEmpty())
        return failure;

    // The choice is kept in the session manager's metadata, which may not be there yet, and
    // taken in on the manager's own time: asked again until it shows.
    QByteArray info;
    const bool ready = pollUntil(
        [&] {
            if (!pactl({"set-default-sink", sinkName()}, 2000) ||
                !pactl({"set-default-source", monitorSourceName()}, 2000))
                return false;
            info = pactl({"info"}, 2000).value_or(QByteArray());
            // Each match must end at the newline, so a longer name that only begins with the
            // wanted one does not count.
            return info.contains("Default Sink: " + sinkName().toUtf8() + '\n') &&
                   info.contains("Default Source: " + monitorSourceName().toUtf8() + '\n');
        },
        kStartMs);
    if (!ready)
        return QStringLiteral("the null sink did not become the default: ") +
               QString::fromUtf8(info);
    // Checked last: a server that answers and takes the defaults, but is not PipeWire's pulse
    // service, still fails the start.
    if (!info.contains("Server Name: PulseAudio (on PipeWire"))
        return QStringLiteral("the server is not PipeWire's: ") + QString::fromUtf8(info);
    return {};
}

void PrivateSoundServer::freeze() {
    // Every server gets its signal before any wait, so they stop at nearly the same moment.
    for (Daemon* daemon : servers())
        ::kill(daemon->process.processId(), SIGSTOP);
    // Stopping takes effect on the target's side; a test asking right after must find it done.
    for (Daemon* daemon : servers()) {
        const qint64 pid = daemon->process.processId();
        // Each daemon gets its own five-second wait, one after another.
        pollUntil([&] { return processState(pid) == 'T' || processState(pid) == 0; }, 5000);
    }
}

void PrivateSoundServer::thaw() {
    for (Daemon* daemon : servers())
        ::kill(daemon->process.processId(), SIGCONT);
    for (Daemon* daemon : servers()) {
        const qint64 pid = daemon->process.processId();
        pollUntil([&] { return processState(pid) != 'T'; }, 5000);
    }
}

void PrivateSoundServer::kill() {
    // No wait: an ended daemon drops out of servers() and processIds() once running() reports it.
    for (Daemon* daemon : servers())
        daemon->process.kill();
}

QString PrivateSoundServer::restartPulseService() {
    Daemon* service = pulseService();
    if (!service)
        return QStringLiteral("not started");
    // Restarted in the same record, which keeps its server flag and its place in m_daemons.
    service->process.kill();
    // pulseaudio makes its sink anew; PipeWire's outlived the service. The new run's output
    // starts afresh, so a failure quotes only its words.
    service->process.start(service->program, service->arguments, service->environment);
    if (const QString failure = waitForPulseService(*service); !failure.isEmpty())
        return failure;
    return waitForSink(kStartMs);
}

// All running children, bus and tone player included.
std::vector<qint64> PrivateSoundServer::processIds() const {
    std::vector<qint64> ids;
    for (const auto& daemon : m_daemons)
        if (daemon->process.running())
            ids.push_back(daemon->process.processId());
    return ids;
}

qint64 PrivateSoundServer::pulseServiceProcessId() const {
    Daemon* service = pulseService();
    // 0 when the service was never started or has ended.
    return service && service->process.running() ? service->process.processId() : 0;
}

std::optional<QByteArray> PrivateSoundServer::pactl(const QStringList& arguments,
                                                    int timeoutMs) const {
    ChildProcess process;
    // A failed start, a timeout and a failed exit all give nullopt, which the pollers treat as not
    // ready yet.
    if (!process.start(findProgram("pactl"), arguments, clientEnvironment(),
                       {.keepErrors = false, .deathSignal = SIGKILL}))
        return std::nullopt;
    // Killed on timeout, so a hung pactl does not outlive the call.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        return std::nullopt;
    }
    if (!process.succeeded())
        return std::nullopt;
    return process.output();
}

std::optional<PrivateSoundServer::SinkLatency> PrivateSoundServer::sinkLatency() const {
    const auto listing = pactl({"list", "sinks"});
    if (!listing)
        return std::nullopt;
    const QString text = QString::fromUtf8(*listing);
    const qsizetype at = text.indexOf("Name: " + sinkName() + '\n');
    if (at < 0)
        return std::nullopt;
    static const QRegularExpression latency(
        QStringLiteral("Latency: (\\d+) usec, configured (\\d+) usec"));
    // The match starts at this sink's Name line, so figures of sinks listed before it are skipped.
    const auto match = latency.match(text, at);
    if (!match.hasMatch())
        return std::nullopt;
    // Example: "Latency: 1500 usec, configured 20000 usec" gives 0.0015 and 0.02 seconds.
    return SinkLatency{match.captured(1).toDouble() * 1e-6, match.captured(2).toDouble() * 1e-6};
}

QString PrivateSoundServer::playTone(double hz, int seconds) {
    if (m_daemons.empty())
        return QStringLiteral("not started");
    // m_tone points into m_daemons, which keeps ended players, so each new tone adds another
    // record.
    if (m_tone && m_tone->process.running())
        return QStringLiteral("a tone is playing already");
    const QString file = m_runtime.filePath(QStringLiteral("tone.wav"));
    if (!writeFile(file, toneWave(hz, seconds)))
        return QStringLiteral("cannot write the tone");
    const auto before = pactl({"list", "short", "sink-inputs"});
    if (!before)
        return QStringLiteral("the server does not answer");
    // Streams counted before paplay starts, as lines of the short listing.
    const qsizetype streams = before->count('\n');
    m_tone = &spawn(findProgram("paplay"), {"-d", sinkName(), file}, clientEnvironment());
    // Not a server: freeze() and kill() leave the player running.
    m_tone->server = false;
    const bool playing = pollUntil(
        [&] {
            const auto inputs = pactl({"list", "short", "sink-inputs"}, 2000);
            // Example: 0 lines before and 1 after counts as playing. The poll also ends when
            // paplay exits, which the check below reports as a failure.
            return (inputs && inputs->count('\n') > streams) || !m_tone->process.running();
        },
        kStartMs);
    if (!playing || !m_tone->process.running())
        return QStringLiteral("the tone never played; ") + tail(*m_tone);
    return {};
}

} // namespace koru::test
