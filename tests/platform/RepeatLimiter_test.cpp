#include "platform/log/RepeatLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using koru::log::RepeatLimiter;

namespace {

// A report that keeps coming back is told the first time, then the 10th, 100th, 1000th … time with
// its count (or, where every repeat is the same news, not again); a run that ends (another report,
// a return, the user) is summed up once when repeats went untold.
TEST(RepeatLimiter, TellsTheFirstThinsTheRepeatsAndSumsUpTheRun) {
    using Repeats = RepeatLimiter::Repeats;
    struct Step {
        Repeats repeats;
        const char* what; // null: the run ends
        int times;
        int told;                 // reports told among them
        std::uint64_t lastToldAt; // the count of the last one told; 0 when none
        std::string endedWhat;    // the run summed up on the way, when any
        std::uint64_t endedCount;
    };
    const Step steps[] = {
        {Repeats::Thinned, "away", 1, 1, 1, "", 0},
        {Repeats::Thinned, "away", 8, 0, 0, "", 0}, // 2nd to 9th
        {Repeats::Thinned, "away", 1, 1, 10, "", 0},
        {Repeats::Thinned, "away", 2, 0, 0, "", 0},
        {Repeats::Thinned, "refused", 1, 1, 1, "away", 12},
        {Repeats::Thinned, "refused", 1, 0, 0, "", 0},
        {Repeats::Thinned, nullptr, 1, 0, 0, "refused", 2},
        {Repeats::Thinned, nullptr, 1, 0, 0, "", 0}, // nothing left to sum up
        {Repeats::Thinned, "refused", 1, 1, 1, "", 0},
        {Repeats::Thinned, nullptr, 1, 0, 0, "", 0}, // its only report was told
        {Repeats::Thinned, "away", 1000, 4, 1000, "", 0},
        {Repeats::Thinned, nullptr, 1, 0, 0, "", 0},
        {Repeats::Thinned, "away", 1001, 4, 1000, "", 0},
        {Repeats::Thinned, nullptr, 1, 0, 0, "away", 1001},
        {Repeats::SummedUpOnly, "starved", 1, 1, 1, "", 0},
        {Repeats::SummedUpOnly, "starved", 3600, 0, 0, "", 0},
        {Repeats::SummedUpOnly, nullptr, 1, 0, 0, "starved", 3601},
        {Repeats::SummedUpOnly, "starved", 1, 1, 1, "", 0}, // the next outage is news again
        {Repeats::SummedUpOnly, nullptr, 1, 0, 0, "", 0},
    };
    std::optional<RepeatLimiter> limiter;
    std::optional<Repeats> kind;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what ? step.what : "end") + " x" +
                     std::to_string(step.times));
        if (kind != step.repeats) {
            limiter.emplace(step.repeats);
            kind = step.repeats;
        }
        int told = 0;
        std::uint64_t lastToldAt = 0;
        std::optional<RepeatLimiter::Run> ended;
        for (int i = 0; i < step.times; ++i) {
            if (!step.what) {
                ended = limiter->end();
                continue;
            }
            const RepeatLimiter::Step s = limiter->add(step.what);
            if (s.ended)
                ended = s.ended;
            if (s.tell) {
                ++told;
                lastToldAt = s.count;
            }
        }
        EXPECT_EQ(told, step.told);
        EXPECT_EQ(lastToldAt, step.lastToldAt);
        EXPECT_EQ(ended ? ended->what : std::string(), step.endedWhat);
        EXPECT_EQ(ended ? ended->count : 0u, step.endedCount);
    }
}

} // namespace
