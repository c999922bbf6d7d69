#pragma once

#include "platform/log/RepeatLimiter.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace koru::platform {

// The input unit's back-off while its device is away: when it is tried next (1 s growing to 30 s
// between tries), and how a device that fails again soon after it came back goes on with the
// back-off of the failure before, its tries logged ever more rarely. Times are on the unit's
// clock. It holds no lock: its owner's state lock guards it.
class InputOutagePolicy {
public:
    static constexpr std::int64_t kFirstRetryNanoseconds = 1'000'000'000;
    static constexpr std::int64_t kLastRetryNanoseconds = 30'000'000'000;
    // A return that lasts this long ends the back-off for good: the next failure starts it over.
    static constexpr std::int64_t kHealthyNanoseconds = 60'000'000'000;

    // The device failed at `now`: answers whether before it had stayed healthy since it came
    // back (a relapse, which goes on counting); otherwise the count starts over.
    bool fail(std::int64_t now) {
        const bool relapse = m_returnedAt && now - *m_returnedAt < kHealthyNanoseconds;
        m_returnedAt.reset();
        if (!relapse) {
            m_failures = 0;
            m_retries = 0;
            m_tryLines.end();
        }
        ++m_failures;
        return relapse;
    }
    // The next try after the back-off from `now`: the first delay when `afresh`.
    void scheduleRetry(bool afresh, std::int64_t now) {
        if (afresh)
            m_retryDelay = kFirstRetryNanoseconds;
        m_nextTry = now + m_retryDelay;
        m_retryDelay = std::min(m_retryDelay * 2, kLastRetryNanoseconds);
    }
    bool due(std::int64_t now) const { return now >= m_nextTry; }
    // A try now: counted, the next one scheduled. Answers whether the log tells it (and then
    // its refusal too).
    bool startTry(std::int64_t now) {
        ++m_retries;
        m_tryTold = m_tryLines.add().tell;
        scheduleRetry(false, now);
        return m_tryTold;
    }
    bool tryTold() const { return m_tryTold; }
    // The device is listed again, or awake again: a try now rather than when the back-off says
    // (which goes on growing for a device that keeps failing soon after it comes back).
    void tryAtOnce(std::int64_t now) {
        if (m_failures <= 1)
            m_retryDelay = kFirstRetryNanoseconds;
        m_nextTry = now;
    }
    void cameBack(std::int64_t now) { m_returnedAt = now; }
    // The user's choice of a device: what the unit knew of the outages is forgotten.
    void forget() {
        m_retries = 0;
        m_returnedAt.reset();
        m_failures = 0;
        m_tryLines.end();
    }

    // Tries of the away device so far (a failure soon after it came back goes on counting).
    int retries() const { return m_retries; }
    // Failures in a row, each soon after the device came back.
    int failures() const { return m_failures; }

private:
    int m_retries = 0;
    std::int64_t m_retryDelay = kFirstRetryNanoseconds;
    std::int64_t m_nextTry = 0;
    int m_failures = 0;
    std::optional<std::int64_t> m_returnedAt; // when the device last came back
    log::RepeatLimiter m_tryLines;            // the log lines of the tries, thinned
    bool m_tryTold = false;                   // the current try was logged
};

} // namespace koru::platform
