#include "netaudio/RepeatedWarning.h"

#include <gtest/gtest.h>

using koru::netaudio::RepeatedWarning;

namespace {

using Lines = std::vector<std::string>;

// A warning that keeps coming back is logged once, then at the 10th, 100th, ... time with its
// count; a run that ends (another warning, a connection, the user) is summed up when repeats
// went unlogged.
TEST(RepeatedWarning, LogsOnceThenCountsAndSumsUpTheRun) {
    struct Step {
        const char* text; // null: the run ends
        int times;
        Lines last; // what the last of them logs
        int logged; // lines logged by all of them
    };
    const Step steps[] = {
        {"away", 1, {"away"}, 1},
        {"away", 8, {}, 0}, // 2nd to 9th
        {"away", 1, {"away (10 times in a row)"}, 1},
        {"away", 2, {}, 0},
        {"refused", 1, {"away (12 times in a row)", "refused"}, 2},
        {"refused", 1, {}, 0},
        {nullptr, 1, {"refused (2 times in a row)"}, 1},
        {nullptr, 1, {}, 0},            // nothing left to sum up
        {"refused", 1, {"refused"}, 1}, // a new run
        {nullptr, 1, {}, 0},            // its only line was logged
        {"away", 1000, {"away (1000 times in a row)"}, 4},
        {nullptr, 1, {}, 0},
    };
    RepeatedWarning warning;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.text ? step.text : "end") + " x" +
                     std::to_string(step.times));
        Lines last;
        int logged = 0;
        for (int i = 0; i < step.times; ++i) {
            last = step.text ? warning.add(step.text) : warning.end();
            logged += int(last.size());
        }
        EXPECT_EQ(last, step.last);
        EXPECT_EQ(logged, step.logged);
    }
}

} // namespace
