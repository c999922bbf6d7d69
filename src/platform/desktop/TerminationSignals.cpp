#include "platform/desktop/TerminationSignals.h"

#include "platform/audio/RealtimeScheduling.h"
#include "platform/log/Log.h"

#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace koru::platform {

namespace {

// Signals whose default ends the process, and what KORU does with them instead. The faults a
// crash raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default: the
// program is broken by then and a save could only make things worse. SIGQUIT keeps its core
// dump; SIGKILL cannot be caught; SIGPIPE has a handler of its own.
//
// Quitting: a request to end (Ctrl+C, a kill, a closed terminal), the CPU limit (the kernel kills
// at the hard limit soon after) and a power failure told by a UPS daemon. SIGXCPU on a thread
// that runs real-time is no request to end, though: it is the kernel's run-time limit for
// real-time threads (RLIMIT_RTTIME), and that thread is demoted instead; see onCpuLimit().
constexpr std::array<int, 5> kQuittingSignals{SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGPWR};
// Logged and ignored: notices a program only receives when it asked for them (user signals,
// timers, asynchronous I/O, real-time signals). KORU asks for none, so one that comes was meant
// for some other process, and ending a measurement over it would lose the user's work. A file
// past the size limit is refused by its write, which reports it where it happens.
constexpr std::array<int, 8> kIgnoredSignals{SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                                             SIGPROF, SIGIO,   SIGSTKFLT, SIGXFSZ};

// The write end for the handler; -1 while no object is installed.
std::atomic<int> writeEnd{-1};
int readEnd = -1;

// What the handler found, kept in counters rather than in the pipe: a flood of one kind of signal
// (queued real-time signals can come by the thousand) would fill a pipe and push a SIGTERM behind
// it out. The pipe only wakes the reader: one byte while something waits to be read.
constexpr int kSignalSlots = 65; // signal numbers go up to SIGRTMAX, 64 on Linux
std::array<std::atomic<std::uint32_t>, kSignalSlots> pendingSignals{};
// The first quitting signal not yet read, and whether one ever came (kept for good).
std::atomic<int> pendingQuit{0};
std::atomic<bool> quitSignalled{false};
std::atomic<bool> wakePending{false};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    const int fd = writeEnd.load();
    if (fd >= 0 && signalNumber > 0 && signalNumber < kSignalSlots) {
        if (quitsOnSignal(signalNumber)) {
            int none = 0;
            pendingQuit.compare_exchange_strong(none, signalNumber);
            quitSignalled.store(true);
        } else {
            pendingSignals[static_cast<std::size_t>(signalNumber)].fetch_add(1);
        }
        // Only the first signal since the last read writes: the pipe never fills.
        if (!wakePending.exchange(true)) {
            const unsigned char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
        }
    }
    errno = savedErrno;
}

// SIGXCPU: on a real-time thread, an overrun of the run-time limit, which only demotes that
// thread (and is logged when the demotion is found); anywhere else the CPU limit, or a kill,
// which quits.
void onCpuLimit(int signalNumber) {
    if (demoteOverrunningThread())
        return;
    onSignal(signalNumber);
}

using Handler = void (*)(int);

Handler handlerFor(int signalNumber) {
    return signalNumber == SIGXCPU ? &onCpuLimit : &onSignal;
}

void onBrokenPipe(int) {}

template <typename Each> void forEachHandledSignal(Each each) {
    for (const int number : kQuittingSignals)
        each(number);
    for (const int number : kIgnoredSignals)
        each(number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        each(number);
}

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    forEachHandledSignal([&set](int number) { sigaddset(&set, number); });
    return set;
}

// Lets the held signals in on this thread once they have somewhere to go (or, without a pipe, to
// end the program as they would without us).
void releaseHeldSignals() {
    const sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

bool quitsOnSignal(int signalNumber) {
    return std::find(kQuittingSignals.begin(), kQuittingSignals.end(), signalNumber) !=
           kQuittingSignals.end();
}

std::vector<int> handledTerminationSignals() {
    std::vector<int> numbers;
    forEachHandledSignal([&numbers](int number) { numbers.push_back(number); });
    return numbers;
}

void holdTerminationSignals() {
    const sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void keepRunningOnBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (writeEnd.load() >= 0) {
        log::error("termination signals: a second handler was requested and not installed");
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::error("termination signals: no pipe ({}); SIGTERM and the like end KORU at once",
                   std::strerror(errno));
        releaseHeldSignals();
        return;
    }
    readEnd = fds[0];
    // Nothing of an earlier handler's life is carried over.
    for (auto& pending : pendingSignals)
        pending.store(0);
    pendingQuit.store(0);
    quitSignalled.store(false);
    wakePending.store(false);
    writeEnd.store(fds[1]);
    forEachHandledSignal([](int number) {
        // One a library or whoever started us already took over is left to them: a profiler's
        // timer, or SIGHUP ignored by nohup.
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != handlerFor(number))
            return;
        struct sigaction action {};
        action.sa_handler = handlerFor(number);
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    });
    releaseHeldSignals();
    m_notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
}

TerminationSignals::~TerminationSignals() {
    if (!m_notifier)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    forEachHandledSignal([&action](int number) {
        // An overrun while the program ends is still demoted; anything else on it goes nowhere.
        if (number == SIGXCPU)
            return;
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == handlerFor(number))
            ::sigaction(number, &action, nullptr);
    });
    m_notifier.reset();
    // A handler that read the write end just before may still write to it on another thread:
    // the write end stays open (a pipe no one reads) for the rest of the process, so that its
    // number is never handed to a file that byte would land in.
    writeEnd.store(-1);
    ::close(readEnd);
    readEnd = -1;
}

bool terminationSignalled() {
    return quitSignalled.load();
}

void TerminationSignals::readPipe() {
    unsigned char bytes[16];
    while (::read(readEnd, bytes, sizeof bytes) > 0) {
    }
    // Cleared before the counters are read: a signal after this point writes a new byte.
    wakePending.store(false);
    for (int number = 1; number < kSignalSlots; ++number) {
        const std::uint32_t count = pendingSignals[static_cast<std::size_t>(number)].exchange(0);
        if (count == 0)
            continue;
        // The first of each kind is told, then the 10th, 100th, 1000th … with the count so far:
        // a flood costs a few lines, not one each.
        std::uint64_t& total = m_ignored[number];
        const std::uint64_t before = total;
        total += count;
        std::uint64_t mark = 1;
        while (mark <= before)
            mark *= 10;
        if (mark > total)
            continue;
        if (total == 1)
            log::info("received signal {}, ignored", number);
        else
            log::info("received signal {}, ignored ({} times so far)", number, total);
    }
    if (const int number = pendingQuit.exchange(0); number != 0) {
        log::info("received signal {}, quitting", number);
        emit terminationRequested(number);
    }
}

} // namespace koru::platform
