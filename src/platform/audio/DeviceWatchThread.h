#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace koru::platform {

// The input unit's "Device watch" thread: runs its pass at an interval, and at once when poked.
// It holds no lock of its owner's; its own mutex guards the wake-up alone (a leaf lock). A pass
// that throws is logged and the watch goes on.
class DeviceWatchThread {
public:
    explicit DeviceWatchThread(std::function<void()> pass);
    ~DeviceWatchThread(); // stops
    DeviceWatchThread(const DeviceWatchThread&) = delete;
    DeviceWatchThread& operator=(const DeviceWatchThread&) = delete;

    // Starts the thread; once only.
    void start();
    bool started() const { return m_started.load(); }
    // Any thread: a pass now (a pass under way is followed by another).
    void poke();
    // Any thread: passes every `ms` milliseconds from now on, 0 only when poked; a change of it
    // wakes the thread to take it up.
    void setInterval(int ms);
    int interval() const { return m_interval.load(std::memory_order_relaxed); }
    // Joins the thread after its pass under way.
    void stop();

private:
    void loop();

    std::function<void()> m_pass;
    std::atomic<bool> m_started{false};
    std::thread m_thread;
    std::mutex m_mutex; // guards the below
    std::condition_variable m_wake;
    bool m_poked = false;
    bool m_stop = false;
    std::atomic<int> m_interval{0}; // ms; 0: sleeps until poked
};

} // namespace koru::platform
