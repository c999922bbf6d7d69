#include "GuessThrottle.h"

#include "HandshakeSlots.h"

#include <algorithm>
#include <vector>

namespace koru::netaudio {

GuessThrottle::Clock::duration GuessThrottle::waitAfter(std::uint32_t failures) {
    if (failures < kFreeTries)
        return Clock::duration::zero();
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - kFreeTries, 16);
    return std::min<Clock::duration>(kFirstWait * (std::int64_t(1) << doublings), kLongestWait);
}

std::uint32_t GuessThrottle::addressFailures(const std::string& address,
                                             Clock::time_point now) const {
    const auto it = mAddresses.find(address);
    return it == mAddresses.end() || forgotten(it->second.last, now) ? 0 : it->second.failures;
}

GuessThrottle::Clock::duration GuessThrottle::waitFor(const std::string& address,
                                                      Clock::time_point now) const {
    const auto it = mNetworks.find(networkOf(address));
    if (it == mNetworks.end())
        return Clock::duration::zero();
    const Count& c = addressFailures(address, now) > 0 ? it->second.repeated : it->second.first;
    if (c.failures < kFreeTries || forgotten(c.last, now) || now >= c.nextTry)
        return Clock::duration::zero();
    return c.nextTry - now;
}

bool GuessThrottle::mayTry(const std::string& address, Clock::time_point now) {
    if (waitFor(address, now) > Clock::duration::zero())
        return false;
    const auto it = mNetworks.find(networkOf(address));
    if (it == mNetworks.end())
        return true;
    Count& c = addressFailures(address, now) > 0 ? it->second.repeated : it->second.first;
    // Held back: this try is the network's turn, and the next waits its time after it, so
    // callers that come together still get one try per wait between them.
    if (c.failures >= kFreeTries && !forgotten(c.last, now))
        c.nextTry = now + waitAfter(c.failures);
    return true;
}

template <typename Map> void GuessThrottle::forgetOldest(Map& map) {
    // The oldest quarter at once, so a stream of new callers costs a scan only now and then.
    std::vector<typename Map::iterator> all;
    all.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        all.push_back(it);
    const auto quarter = all.begin() + std::ptrdiff_t(all.size() / 4 + 1);
    std::nth_element(all.begin(), quarter, all.end(),
                     [](auto a, auto b) { return a->second.last < b->second.last; });
    for (auto it = all.begin(); it != quarter; ++it)
        map.erase(*it);
}

GuessThrottle::Failure GuessThrottle::failed(const std::string& address, Clock::time_point now) {
    const std::string network = networkOf(address);
    const bool before = addressFailures(address, now) > 0;

    if (!mAddresses.contains(address) && mAddresses.size() >= kRemembered)
        forgetOldest(mAddresses);
    Address& a = mAddresses[address];
    if (forgotten(a.last, now))
        a.failures = 0;
    ++a.failures;
    a.last = now;

    if (!mNetworks.contains(network) && mNetworks.size() >= kRemembered)
        forgetOldest(mNetworks);
    Network& n = mNetworks[network];
    for (Count* c : {&n.repeated, &n.first})
        if (forgotten(c->last, now))
            *c = Count();
    Count& c = before ? n.repeated : n.first;
    ++c.failures;
    c.last = now;
    c.nextTry = std::max(c.nextTry, now + waitAfter(c.failures));
    n.last = now;
    ++mAll;
    return {network, n.repeated.failures + n.first.failures, mAll, waitAfter(c.failures)};
}

void GuessThrottle::succeeded(const std::string& address) {
    mAddresses.erase(address);
}

std::uint32_t GuessThrottle::failuresOf(const std::string& address, Clock::time_point now) const {
    return addressFailures(address, now);
}

std::uint32_t GuessThrottle::networkFailures(const std::string& address,
                                             Clock::time_point now) const {
    const auto it = mNetworks.find(networkOf(address));
    if (it == mNetworks.end())
        return 0;
    std::uint32_t sum = 0;
    for (const Count* c : {&it->second.repeated, &it->second.first})
        if (!forgotten(c->last, now))
            sum += c->failures;
    return sum;
}

} // namespace koru::netaudio
