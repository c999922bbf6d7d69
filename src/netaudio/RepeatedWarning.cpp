/*
 * Folds runs of one repeated warning: add counts each repeat and logs only at powers of ten, and
 * end emits the unlogged total of a run once it stops.
 */
#include "RepeatedWarning.h"

namespace koru::netaudio {

namespace {

bool isPowerOfTen(std::uint64_t n) {
    // Strips trailing zeros: 100 becomes 1 and passes, while 20 becomes 2 and fails; 0 never
    // enters the loop and fails.
    while (n >= 10 && n % 10 == 0)
        n /= 10;
    return n == 1;
}

std::string counted(const std::string& text, std::uint64_t count) {
    return text + " (" + std::to_string(count) + " times in a row)";
}

} // namespace

std::vector<std::string> RepeatedWarning::add(const std::string& text) {
    if (mCount > 0 && text == mText) {
        ++mCount;
        if (!isPowerOfTen(mCount))
            return {};
        mLogged = mCount;
        return {counted(text, mCount)};
    }
    std::vector<std::string> lines = end();
    mText = text;
    mCount = mLogged = 1;
    lines.push_back(text);
    return lines;
}

std::vector<std::string> RepeatedWarning::end() {
    std::vector<std::string> lines;
    if (mCount > mLogged)
        lines.push_back(counted(mText, mCount));
    mText.clear();
    mCount = mLogged = 0;
    return lines;
}

} // namespace koru::netaudio
