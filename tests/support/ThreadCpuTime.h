#pragma once

#include <time.h>

namespace koru::test {

// The processor time the calling thread has used, in seconds. Work timed with it is not charged
// for the time other programs on a busy machine take the processor away.
inline double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The least processor time `work` takes over `runs` runs.
template <typename Work> double leastCpuSeconds(int runs, Work work) {
    double least = 0.0;
    for (int run = 0; run < runs; ++run) {
        const double start = threadCpuSeconds();
        work();
        const double taken = threadCpuSeconds() - start;
        if (run == 0 || taken < least)
            least = taken;
    }
    return least;
}

} // namespace koru::test
