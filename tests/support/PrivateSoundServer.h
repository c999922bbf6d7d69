#pragma once

// A sound server of a test's own, in a private runtime folder, reached through the PulseAudio
// protocol: either PulseAudio itself (a null sink and a 1 kHz sine source) or PipeWire with its
// session manager and PulseAudio service on a private session bus (a null sink that outlives a
// restart of that service). The null sink is the default sink, so its monitor captures whatever
// is played. While it lives, PULSE_SERVER points this process at it.
//
// Every wait is bounded; the destructor ends every process it started, frozen ones too, and the
// servers are killed by the kernel if the test program dies first.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace koru::test {

class PrivateSoundServer {
public:
    enum class Kind { PulseAudio, PipeWire };

    explicit PrivateSoundServer(Kind kind);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Whether this machine has the programs `kind` needs; tests GTEST_SKIP when not.
    static bool installed(Kind kind);
    static QString kindName(Kind kind); // "PulseAudio", "PipeWire"

    // Empty once the sink is listed and the server answers; otherwise why not.
    QString start();

    Kind kind() const { return m_kind; }
    QString runtimeFolder() const { return m_runtime.path(); }
    QString pulseSocket() const; // the PulseAudio-protocol socket

    // What a child program needs to reach the server: XDG_RUNTIME_DIR and PULSE_SERVER, and for
    // PipeWire also PIPEWIRE_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (its private bus).
    QList<QPair<QString, QString>> clientVariables() const;
    // This process's environment with those applied (and PIPEWIRE_REMOTE dropped).
    QProcessEnvironment clientEnvironment() const;

    QString sinkName() const;
    QString sinkDescription() const;
    QString monitorSourceName() const { return sinkName() + QStringLiteral(".monitor"); }
    QString monitorDescription() const { return QStringLiteral("Monitor of ") + sinkDescription(); }

    // SIGSTOP / SIGCONT of every server process (PipeWire: pipewire, wireplumber and
    // pipewire-pulse), as a stalled server.
    void freeze();
    void thaw();
    // SIGKILL of every server process: no goodbye to its clients, as a crash would be.
    void kill();
    // Kills the PulseAudio-protocol server alone (pulseaudio, or pipewire-pulse) and starts it
    // again on the same socket; empty once the sink is listed again, otherwise why not. The
    // server must not be frozen.
    QString restartPulseService();

    // Every process of ours still running: servers, the private bus, a tone being played.
    std::vector<qint64> processIds() const;
    // The PulseAudio-protocol server's process, 0 when none runs.
    qint64 pulseServiceProcessId() const;
    // For a failure message: the PulseAudio-protocol server, whether it still runs and the end
    // of what it said (a server that ended itself says why).
    QString serviceReport() const;

    // Runs pactl with `arguments` in the client environment; its output, or nothing when it
    // failed or did not finish within `timeoutMs` (it is killed then).
    std::optional<QByteArray> pactl(const QStringList& arguments, int timeoutMs = 5000) const;

    // The null sink's latency as pactl lists it: what it holds now and what the server set it to
    // for the streams on it, in seconds; nothing when pactl fails or lists no such sink.
    struct SinkLatency {
        double now = 0.0;
        double configured = 0.0;
    };
    std::optional<SinkLatency> sinkLatency() const;

    // Plays a sine of `seconds` into the null sink in the background (stereo, 48 kHz, at a
    // quarter of full scale). Empty once the player runs; otherwise why not. It ends with the
    // PulseAudio-protocol server.
    QString playTone(double hz, int seconds);

private:
    struct Daemon;

    QString startPulseAudio();
    QString startPipeWire();
    QString waitForPulseService(Daemon& service);
    QString waitForSink(int timeoutMs);
    Daemon& spawn(const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment);
    std::vector<Daemon*> servers() const;
    Daemon* pulseService() const;
    QProcessEnvironment serverEnvironment() const;
    QString tail(const Daemon& daemon) const;

    Kind m_kind;
    QTemporaryDir m_runtime;
    QString m_busAddress;
    std::vector<std::unique_ptr<Daemon>> m_daemons; // in start order
    Daemon* m_tone = nullptr;
    QByteArray m_previousServer;
    bool m_serverVariableSet = false;
};

// For test names and failure messages.
inline void PrintTo(PrivateSoundServer::Kind kind, std::ostream* out) {
    *out << PrivateSoundServer::kindName(kind).toStdString();
}

} // namespace koru::test
