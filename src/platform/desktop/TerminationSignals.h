#pragma once

#include <QObject>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace koru::platform {

// Turns the signals that would end the process into a signal in the event loop, so that Ctrl+C in
// a terminal, a session manager's kill, a terminal closed under us, the CPU limit or a power
// failure runs the program's normal quit path: the automatic session is still written and takes
// are finished. The handler only writes the signal's number into a pipe; everything else happens
// on the thread that owns the object. One may exist at a time.
//
// The user signals, timers, asynchronous I/O and real-time signals end a program that does not
// handle them; here they are only counted in the log: KORU asks for none, a stray one is meant for
// some other process, and ending a measurement over it would lose the user's work. SIGQUIT keeps
// its default meaning, a core dump: it is how one asks a hung program for its state, and a save
// first would have to run on the very event loop that may be hung. The automatic session written
// every minute is what is left then, and the next start rightly asks about it. The faults of a
// crash keep their default too.
//
// SIGXCPU on a thread that runs real-time is the kernel's run-time limit for real-time threads,
// not a request to end: that thread goes back to normal priority at once, long before the hard
// limit, and KORU goes on (the audio layer logs it). SIGXCPU anywhere else quits as above.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers, then lets in what holdTerminationSignals() held on this thread.
    explicit TerminationSignals(QObject* parent = nullptr);
    // Leaves the termination signals ignored: the program is ending by then, and a late signal
    // would only turn a quit whose save is through into a kill (the quit deadline ends a quit
    // that hangs). An overrun is still demoted.
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up (logged); the signals then end
    // the program as they would without us.
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
    // Ignored signals counted so far, by number.
    std::array<std::uint64_t, 65> m_ignored{};
};

// Whether a quitting signal has come since a handler was installed. For work that may run long
// before the event loop reads the pipe (files read at start): it may stop early, and the quit is
// then acted on as soon as the loop runs.
bool terminationSignalled();

// Blocks the signals handled here on the calling thread, and so on every thread started from it
// afterwards. Call first thing in main: a signal that comes while the libraries load and the
// application is built is then held, and acted on once the handler exists, instead of ending the
// program unsaved. Threads started meanwhile (Qt's own) keep them blocked for good: only the thread
// that installs the handler lets them in again, for itself and the threads it starts later.
void holdTerminationSignals();
// Whether a signal handled here quits (otherwise it is logged and ignored).
bool quitsOnSignal(int signalNumber);
// Every signal handled here, quitting or ignored.
std::vector<int> handledTerminationSignals();

// A write to a pipe or socket whose reader is gone (`KORU 2>&1 | head`) fails with EPIPE instead
// of ending the program: log lines are lost, nothing else. Call first thing in main, before
// anything may write to the console. A handler that does nothing rather than SIG_IGN, so that
// programs started from here get the default back.
void keepRunningOnBrokenPipes();

} // namespace koru::platform
