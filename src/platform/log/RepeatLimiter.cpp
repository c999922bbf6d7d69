/*
 * Tracks runs of identical reports: add starts a new run when the text changes, ending the old one
 * first, and flags which reports to tell; end sums up a run only if reports after the last told
 * one went untold.
 */
#include "platform/log/RepeatLimiter.h"

namespace koru::log {

namespace {

bool isPowerOfTen(std::uint64_t n) {
    // Strips trailing zeros, so 1000 becomes 1 (true) and 20 becomes 2 (false); 0 stays 0 and is
    // false.
    while (n >= 10 && n % 10 == 0)
        n /= 10;
    return n == 1;
}

} // namespace

RepeatLimiter::Step RepeatLimiter::add(std::string_view what) {
    Step step;
    if (m_count == 0 || what != m_what) {
        step.ended = end();
        m_what = what;
    }
    step.count = ++m_count;
    step.tell = m_count == 1 || (m_repeats == Repeats::Thinned && isPowerOfTen(m_count));
    if (step.tell)
        m_told = m_count;
    return step;
}

std::optional<RepeatLimiter::Run> RepeatLimiter::end() {
    std::optional<Run> run;
    // For example, if the 10th report was told and the run ends at 14, it is summed up with count
    // 14.
    if (m_count > m_told)
        run = Run{m_what, m_count};
    m_what.clear();
    m_count = m_told = 0;
    return run;
}

} // namespace koru::log
