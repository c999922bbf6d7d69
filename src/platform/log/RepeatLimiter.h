#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru::log {

// Which reports of a run of repeats are told, for every line or notice that can come back over
// and over (a device tried again all night, a sender away for hours, callers that keep failing):
// the first of a run at once, repeats the 10th, 100th, 1000th … time with their count (or, where
// each repeat is the same news, none of them), and a run that ends with repeats untold is summed up
// once. A report of something else ends the run before it. One thread uses it.
class RepeatLimiter {
public:
    enum class Repeats {
        Thinned,     // the 10th, 100th, 1000th … are told
        SummedUpOnly // none is told; the end sums them up
    };
    struct Run {
        std::string what;
        std::uint64_t count = 0;
    };
    struct Step {
        bool tell = false;       // tell this report now (with its count when above 1)
        std::uint64_t count = 0; // its place in the run: 1 for the first
        // The run this report ended, when repeats of it went untold: to sum up first.
        std::optional<Run> ended;
    };

    explicit RepeatLimiter(Repeats repeats = Repeats::Thinned) : m_repeats(repeats) {}

    // One more report of `what` (a line's text, or any name for what repeats).
    Step add(std::string_view what = {});
    // The run ended (the device is back, the user stopped): the run to sum up, when repeats of it
    // went untold since the last told one.
    std::optional<Run> end();
    // Reports in the current run so far; 0 while none runs.
    std::uint64_t count() const { return m_count; }

private:
    Repeats m_repeats;
    std::string m_what;
    std::uint64_t m_count = 0;
    std::uint64_t m_told = 0; // the count the last told report had
};

// For one pass over many entries of a file (a store read at start): the first few reports of a
// kind are told, the rest only counted, for one line at the end. A file of a hundred thousand
// bad entries then costs a few lines, not one each.
class FirstFew {
public:
    static constexpr int kTold = 5;
    // One more report: whether to tell it.
    bool tell() { return ++m_count <= kTold; }
    int count() const { return m_count; }
    // Reports not told, for the closing line; 0 when every one was.
    int untold() const { return m_count > kTold ? m_count - kTold : 0; }

private:
    int m_count = 0;
};

} // namespace koru::log
