#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace koru::netaudio {

// Folds a warning that comes back unchanged attempt after attempt (a receiver retrying a sender
// that is away for hours): the first is logged, repeats only at the 10th, 100th, 1000th, ... with
// their count, and a run of repeats that ends is summed up once. One thread uses it.
class RepeatedWarning {
public:
    // This attempt's warning; answers the lines to log now (none, one, or the summary of the
    // run it ends followed by the new warning).
    std::vector<std::string> add(const std::string& text);
    // The run of repeats ended (a connection came through, the user stopped): its summary, when
    // repeats went unlogged.
    std::vector<std::string> end();

private:
    std::string mText;
    std::uint64_t mCount = 0;
    std::uint64_t mLogged = 0; // the count the last logged line showed
};

} // namespace koru::netaudio
