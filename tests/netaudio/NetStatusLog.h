#pragma once

#include "netaudio/NetStatus.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace koru::netaudio::test {

// Statuses as a unit reported them, in order; the unit reports from its own threads.
class StatusLog {
public:
    std::function<void(NetStatus)> listener() {
        return [this](NetStatus s) {
            std::lock_guard lock(mMutex);
            mSeen.push_back(s);
        };
    }
    std::vector<NetStatus> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }
    bool saw(NetStatus status) const {
        const auto s = seen();
        return std::find(s.begin(), s.end(), status) != s.end();
    }

private:
    mutable std::mutex mMutex;
    std::vector<NetStatus> mSeen;
};

} // namespace koru::netaudio::test
