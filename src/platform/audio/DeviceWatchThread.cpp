/*
 * Runs a pass on its own thread, every interval or at once when poked, until stopped. loop sleeps
 * on m_wake under m_mutex and runs the pass with the lock released, so poke, setInterval and stop
 * never wait for a pass to finish.
 */
#include "platform/audio/DeviceWatchThread.h"

#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <chrono>
#include <exception>
#include <utility>

namespace koru::platform {

DeviceWatchThread::DeviceWatchThread(std::function<void()> pass) : m_pass(std::move(pass)) {}

DeviceWatchThread::~DeviceWatchThread() {
    stop();
}

void DeviceWatchThread::start() {
    // exchange lets only the first call start the thread.
    if (m_started.exchange(true))
        return;
    m_thread = std::thread([this] { runThreadBody("Device watch", [this] { loop(); }, {}); });
}

void DeviceWatchThread::loop() {
    std::unique_lock lock(m_mutex);
    const auto woken = [this] { return m_poked || m_stop; };
    while (!m_stop) {
        const int interval = m_interval.load(std::memory_order_relaxed);
        // A positive interval also wakes on a timeout; 0 waits only for a poke or a stop.
        if (interval > 0)
            m_wake.wait_for(lock, std::chrono::milliseconds(interval), woken);
        else
            m_wake.wait(lock, woken);
        if (m_stop)
            break;
        // Cleared before the pass, so a poke during the pass brings another.
        m_poked = false;
        lock.unlock();
        try {
            m_pass();
        } catch (const std::exception& error) {
            log::error("Audio input: the device check failed: {}", error.what());
        }
        lock.lock();
    }
}

void DeviceWatchThread::poke() {
    {
        std::lock_guard lock(m_mutex);
        m_poked = true;
    }
    m_wake.notify_one();
}

void DeviceWatchThread::setInterval(int ms) {
    if (m_interval.exchange(ms, std::memory_order_relaxed) != ms)
        poke();
}

void DeviceWatchThread::stop() {
    // Before start, or after an earlier stop, there is no thread to join.
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

} // namespace koru::platform
