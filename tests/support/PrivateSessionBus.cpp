/*
 * Starts a throw-away dbus-daemon. The constructor writes a session config that listens in a
 * temporary folder, then runs the daemon in the foreground. It waits up to five seconds for the
 * first printed line, which is the bus address; an empty address marks a failed start. connect()
 * hands out named connections to that address and keeps each name, so the destructor can drop them
 * before stopping the daemon.
 */
#include "PrivateSessionBus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <atomic>

namespace koru::test {

namespace {

constexpr int kStartTimeoutMs = 5000;

QString busConfig(const QString& socketDir) {
    // Any connection may own any name, send anywhere and eavesdrop; unix:dir lets the daemon
    // choose its socket name inside the temporary folder.
    return QStringLiteral(
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
        .arg(socketDir);
}

} // namespace

PrivateSessionBus::PrivateSessionBus() {
    if (!m_dir.isValid())
        return;
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return;
    config.write(busConfig(m_dir.path()).toUtf8());
    config.close();

    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty() ||
        !m_daemon.start(program,
                        {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")},
                        QProcessEnvironment::systemEnvironment(),
                        {.keepErrors = false, .deathSignal = SIGKILL}))
        return;
    // It prints its address once it listens.
    QByteArray printed;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Ends early if the daemon exits; the whole output is read on each pass, and the address is
    // the text before its first newline.
    while (!(printed = m_daemon.output()).contains('\n') && m_daemon.running() &&
           !deadline.hasExpired())
        QThread::msleep(5);
    if (printed.contains('\n'))
        m_address = QString::fromUtf8(printed.left(printed.indexOf('\n'))).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    m_daemon.stop(5000);
}

QDBusConnection PrivateSessionBus::connect(const QString& purpose) {
    // Qt keeps named connections per process: every one gets a name never used before.
    static std::atomic<int> serial{0};
    // The counter is static, so two connect("service") calls give koru-test-service-1 and
    // koru-test-service-2 even across bus objects.
    const QString name = QStringLiteral("koru-test-%1-%2").arg(purpose).arg(++serial);
    m_connections << name;
    return QDBusConnection::connectToBus(m_address, name);
}

} // namespace koru::test
