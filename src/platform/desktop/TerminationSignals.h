#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace koru::platform {

// Turns SIGINT, SIGTERM and SIGHUP into a signal in the event loop, so that Ctrl+C in a terminal,
// a session manager's kill or a terminal closed under us runs the program's normal quit path and
// the automatic session is still written. The handler only writes the signal's number into a
// pipe; everything else happens on the thread that owns the object. One may exist at a time.
//
// SIGUSR1 ends a program that does not handle it; here it only costs a log line: a stray one is
// meant for some other process, and ending a measurement over it would lose the user's work.
// SIGQUIT keeps its default meaning, a core dump: it is how one asks a hung program for its state,
// and a save first would have to run on the very event loop that may be hung. The automatic
// session written every minute is what is left then, and the next start rightly asks about it.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Leaves the termination signals ignored: the program is ending by then, and a late signal
    // would only turn a quit whose save is through into a kill (the quit deadline ends a quit
    // that hangs).
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up (logged); the signals then end
    // the program as they would without us.
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

// A write to a pipe or socket whose reader is gone (`KORU 2>&1 | head`) fails with EPIPE instead
// of ending the program: log lines are lost, nothing else. Call first thing in main, before
// anything may write to the console. A handler that does nothing rather than SIG_IGN, so that
// programs started from here get the default back.
void keepRunningOnBrokenPipes();

} // namespace koru::platform
