#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <ostream>
#include <string>

// Failure messages show Qt strings as text (lists of them too) rather than as bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace koru::test {

// The temporary folder this test process points XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_STATE_HOME into (sub-folders "data", "config", "state").
QString testRoot();

// Switches the C and Qt locales for the life of the object (LC_ALL and QLocale::setDefault).
// Returns false from active() when the system lacks the locale; callers then GTEST_SKIP.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name);
    ~ScopedLocale();
    bool active() const { return m_active; }

private:
    std::string m_previous;
    bool m_active = false;
};

// Limits the size of any file this process writes for the life of the object, so a write runs
// out of room part-way as on a full disk (the limit binds root too); the signal it would raise
// is ignored meanwhile, leaving the write to fail with an error.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    bool active() const { return m_active; }

private:
    unsigned long m_previousCurrent = 0;
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

// A binary property list of about 1 MB that passes every count and depth bound but would expand
// to about a terabyte once read: an array of `fanOut` references to one array of `fanOut`
// references to one ASCII string of `textBytes` characters.
QByteArray expandingBinaryPlist(int fanOut = 1000, int textBytes = 1 << 20);

// Makes a folder read-only for the life of the object, as a read-only mount would: nothing can be
// added to it, removed from it or renamed in it. Root is not stopped by permissions, so for root
// the folder is made immutable instead.
class ScopedReadOnlyFolder {
public:
    explicit ScopedReadOnlyFolder(const QString& path);
    ~ScopedReadOnlyFolder();
    ScopedReadOnlyFolder(const ScopedReadOnlyFolder&) = delete;
    ScopedReadOnlyFolder& operator=(const ScopedReadOnlyFolder&) = delete;
    bool active() const { return m_active; }

private:
    bool setImmutable(bool on);
    QByteArray m_path;
    bool m_active = false;
};

// The state letter of a process or thread in /proc ('S' asleep, 'T' stopped), 0 once it is gone.
char processState(qint64 pid);

// Stops this whole process for `seconds`, as a debugger, a stalled desktop or a swap storm does;
// a child process wakes it. Returns how long it stood still, in seconds (0 when it could not).
double standStill(double seconds);

// Runs the Qt event loop until `done` answers true or `timeoutMs` passes; returns done().
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Waits for a condition other threads bring about (the network units' threads), running this
// thread's Qt events meanwhile for the listeners they post; re-checked every 2 ms. The 20 s
// deadline only stops a broken build from hanging the suite: false when it passes.
bool eventually(const std::function<bool()>& condition);

} // namespace koru::test
