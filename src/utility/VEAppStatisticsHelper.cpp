/*
 * Adds up the time the program is the active application in the user defaults and, on request,
 * lists that total with the installation identifier as updater parameters. The constructor
 * registers a zero default for the time and makes the identifier once, if none is stored. start()
 * opens a stretch and follows activation changes and quit. A stretch runs between startUsage and
 * stopUsage, which share m_running and m_usageStartTime. Only stopUsage writes the stored total,
 * adding what the injected clock measured since the stretch began.
 */
#include "utility/VEAppStatisticsHelper.h"

#include "utility/VEString.h"

#include "platform/defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <chrono>
#include <cmath>

using koru::platform::UserDefaults;

namespace {

// The steady clock's epoch is arbitrary, so only differences between two readings mean anything,
// and they never run backwards.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each entry repeats `value` as its display value, so only the display key differs from the key.
QVariantMap parameter(const QString& key, const QVariant& value, const QString& displayKey) {
    // "dsiplay" is spelled so in the request format.
    return {{QStringLiteral("key"), key},
            {QStringLiteral("value"), value},
            {QStringLiteral("dsiplayKey"), displayKey},
            {QStringLiteral("dsiplayValue"), value}};
}

} // namespace

VEAppStatisticsHelper& VEAppStatisticsHelper::sharedHelper() {
    // Lives as long as the process.
    static auto* shared =
        new VEAppStatisticsHelper(UserDefaults::standardUserDefaults(), steadySeconds);
    return *shared;
}

VEAppStatisticsHelper::VEAppStatisticsHelper(UserDefaults& defaults, Clock clock)
    : m_defaults(defaults), m_clock(std::move(clock)) {
    m_defaults.registerDefaults({{QString::fromLatin1(kTimeKey), 0.0}});
    if (m_defaults.stringForKey(QString::fromLatin1(kUuidKey)).isEmpty())
        m_defaults.setString(QString::fromLatin1(kUuidKey), VEString::uuidString());
}

void VEAppStatisticsHelper::start() {
    startUsage();
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // Looked up by name, so this library needs no GUI module; a console application has no
    // such signal and is timed from start to quit.
    const char* stateChanged = "applicationStateChanged(Qt::ApplicationState)";
    // indexOfSignal gives -1 when the class has no such signal; then only aboutToQuit ends the
    // stretch.
    const int signal = app->metaObject()->indexOfSignal(stateChanged);
    if (signal >= 0) {
        // The slot is found by the same signature text, so the declared slot must keep exactly
        // that signature for the connection to form.
        connect(app, app->metaObject()->method(signal), this,
                metaObject()->method(metaObject()->indexOfSlot(stateChanged)));
    }
    connect(app, &QCoreApplication::aboutToQuit, this, &VEAppStatisticsHelper::stopUsage);
}

void VEAppStatisticsHelper::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        startUsage();
    else
        stopUsage();
}

void VEAppStatisticsHelper::startUsage() {
    // The guard keeps a second start from moving the start time and losing the stretch already
    // timed.
    if (m_running)
        return;
    m_usageStartTime = m_clock();
    m_running = true;
}

void VEAppStatisticsHelper::stopUsage() {
    if (!m_running)
        return;
    m_running = false;
    // The clamp keeps an injected clock that reads earlier than at the start from lowering the
    // total.
    const double elapsed = std::max(0.0, m_clock() - m_usageStartTime);
    const double total = m_defaults.doubleForKey(QString::fromLatin1(kTimeKey));
    // For example, a stored 100.0 and a stretch of 30.5 seconds store 130.5.
    m_defaults.setDouble(QString::fromLatin1(kTimeKey), total + elapsed);
}

QVariantList
VEAppStatisticsHelper::updaterKeysCombinedWithKeys(const std::optional<QVariantList>& keys) {
    QVariantList result = keys.value_or(QVariantList{});
    const QString uuid = m_defaults.stringForKey(QString::fromLatin1(kUuidKey));
    result.append(parameter(QStringLiteral("uuid"), uuid, QStringLiteral("uuid")));

    // Stopping folds the running stretch into the stored total, and restarting opens a new stretch
    // at the current reading, so no time is counted twice.
    const bool wasRunning = m_running;
    stopUsage();
    const auto seconds =
        qint64(std::lround(m_defaults.doubleForKey(QString::fromLatin1(kTimeKey))));
    if (wasRunning)
        startUsage();
    result.append(
        parameter(QStringLiteral("ve_usage_time"), seconds, QStringLiteral("usage time")));
    return result;
}

void VEAppStatisticsHelper::resetTime() {
    m_defaults.setDouble(QString::fromLatin1(kTimeKey), 0.0);
    // Clearing m_running first makes startUsage open a fresh stretch at once, and keeps the
    // stretch timed before the reset out of the new total.
    m_running = false;
    startUsage();
}
