/*
 * Keeps failure counts at three levels and turns them into waits: per address, per network (each
 * network has a repeated count and a first count), and one count shared by all. waitFor and mayTry
 * read the same counts. The caller waits for the strictest remaining wait over its networks, plus
 * the shared count's wait unless its narrowest network proved the password, and mayTry then takes
 * that turn. failed raises every level and reports the longest wait it now faces, and succeeded
 * drops the address and records the proof. Full maps give up forgotten networks, the quietest
 * quarter of addresses, or the oldest proof.
 */
#include "GuessThrottle.h"

#include "HandshakeSlots.h"

#include <algorithm>
#include <vector>

namespace koru::netaudio {

// With free 5, four failures wait nothing, five wait 1 s, six wait 2 s, and eleven reach 64 s and
// stay there. Doublings stop at 16 so the shift stays small before the cap applies.
GuessThrottle::Clock::duration GuessThrottle::waitAfter(std::uint32_t failures,
                                                        std::uint32_t free) {
    if (failures < free)
        return Clock::duration::zero();
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - free, 16);
    return std::min<Clock::duration>(kFirstWait * (std::int64_t(1) << doublings), kLongestWait);
}

// Zero while the count is under its free tries, once it is forgotten, or once its turn has come.
GuessThrottle::Clock::duration GuessThrottle::remaining(const Count& c, std::uint32_t free,
                                                        Clock::time_point now) {
    if (c.failures < free || forgotten(c.last, now) || now >= c.nextTry)
        return Clock::duration::zero();
    return c.nextTry - now;
}

void GuessThrottle::takeTurn(Count& c, std::uint32_t free, Clock::time_point now) {
    // Held back: this try is the turn, and the next waits its time after it, so callers that
    // come together still get one try per wait between them.
    if (c.failures >= free && !forgotten(c.last, now))
        c.nextTry = now + waitAfter(c.failures, free);
}

// A forgotten count starts over, wait and all. The max keeps a turn already granted by takeTurn
// from being pulled earlier by a shorter wait.
void GuessThrottle::addFailure(Count& c, std::uint32_t free, Clock::time_point now) {
    if (forgotten(c.last, now))
        c = Count();
    ++c.failures;
    c.last = now;
    c.nextTry = std::max(c.nextTry, now + waitAfter(c.failures, free));
}

std::uint32_t GuessThrottle::addressFailures(const std::string& address,
                                             Clock::time_point now) const {
    // An unknown address, or one quiet for kMemory, counts as never failed, so its next failure
    // lands in its networks' first count.
    const auto it = mAddresses.find(address);
    return it == mAddresses.end() || forgotten(it->second.last, now) ? 0 : it->second.failures;
}

bool GuessThrottle::provedFrom(const std::string& address) const {
    return mProved.contains(networkOf(address));
}

GuessThrottle::Clock::duration GuessThrottle::waitFor(const std::string& address,
                                                      Clock::time_point now) const {
    // This picks which of each network's two counts holds the caller, the same choice failed
    // makes.
    const bool before = addressFailures(address, now) > 0;
    Clock::duration wait = Clock::duration::zero();
    // The max over the /64, /56 and /48 (or the single /24) makes the strictest network decide. A
    // network with no place adds nothing here, and only the shared count holds it.
    for (const std::string& network : networksOf(address)) {
        const auto it = mNetworks.find(network);
        if (it != mNetworks.end())
            wait = std::max(
                wait, remaining(before ? it->second.repeated : it->second.first, kFreeTries, now));
    }
    if (!provedFrom(address))
        wait = std::max(wait, remaining(mInAll, kFreeTriesInAll, now));
    return wait;
}

bool GuessThrottle::mayTry(const std::string& address, Clock::time_point now) {
    // The turn is taken on exactly the counts waitFor just found free, so the next caller behind
    // them waits a full wait from now.
    if (waitFor(address, now) > Clock::duration::zero())
        return false;
    const bool before = addressFailures(address, now) > 0;
    for (const std::string& network : networksOf(address)) {
        const auto it = mNetworks.find(network);
        if (it != mNetworks.end())
            takeTurn(before ? it->second.repeated : it->second.first, kFreeTries, now);
    }
    if (!provedFrom(address))
        takeTurn(mInAll, kFreeTriesInAll, now);
    return true;
}

GuessThrottle::Network* GuessThrottle::place(const std::string& network, Clock::time_point now) {
    if (const auto it = mNetworks.find(network); it != mNetworks.end())
        return &it->second;
    // Full and still within the no-room time found at the last look: no scan, no place.
    if (mNetworks.size() >= kRemembered) {
        if (now < mNoRoomUntil)
            return nullptr;
        // Only networks whose failures are all forgotten make room: they are held back no more.
        Clock::time_point oldest = now;
        std::erase_if(mNetworks, [&](const auto& entry) {
            if (forgotten(entry.second.last, now))
                return true;
            oldest = std::min(oldest, entry.second.last);
            return false;
        });
        if (mNetworks.size() >= kRemembered) {
            // oldest is the earliest failure among the survivors, so none of them can be forgotten
            // before oldest + kMemory.
            mNoRoomUntil = oldest + kMemory; // no scan for every caller until then
            return nullptr;
        }
    }
    return &mNetworks[network];
}

void GuessThrottle::forgetOldestAddresses() {
    // The oldest quarter at once, so a stream of new callers costs a scan only now and then.
    std::vector<decltype(mAddresses)::iterator> all;
    all.reserve(mAddresses.size());
    for (auto it = mAddresses.begin(); it != mAddresses.end(); ++it)
        all.push_back(it);
    // With 1024 addresses, 257 go. nth_element puts the 257 with the earliest last failure first,
    // and erasing through the saved iterators works because unordered_map erase invalidates only
    // the erased element.
    const auto quarter = all.begin() + std::ptrdiff_t(all.size() / 4 + 1);
    std::nth_element(all.begin(), quarter, all.end(),
                     [](auto a, auto b) { return a->second.last < b->second.last; });
    for (auto it = all.begin(); it != quarter; ++it)
        mAddresses.erase(*it);
}

GuessThrottle::Failure GuessThrottle::failed(const std::string& address, Clock::time_point now) {
    const std::vector<std::string> networks = networksOf(address);
    // Read before this failure is counted, so an address's first failure goes to first and later
    // ones to repeated.
    const bool before = addressFailures(address, now) > 0;

    if (!mAddresses.contains(address) && mAddresses.size() >= kAddressesRemembered)
        forgetOldestAddresses();
    Address& a = mAddresses[address];
    if (forgotten(a.last, now))
        a.failures = 0;
    ++a.failures;
    a.last = now;

    Failure f;
    // networksOf always returns at least one name, so front() is valid. It stays the reported
    // network, with zero, when no network gets a place.
    f.network = networks.front();
    for (const std::string& name : networks) {
        Network* n = place(name, now);
        if (n == nullptr)
            continue; // counted in all only
        // Both counts are reset when forgotten, so the inNetwork sum below holds only remembered
        // failures.
        for (Count* c : {&n->repeated, &n->first})
            if (forgotten(c->last, now))
                *c = Count();
        Count& c = before ? n->repeated : n->first;
        addFailure(c, kFreeTries, now);
        n->last = now;
        // Strict > keeps the narrowest network on a tie.
        if (const std::uint32_t in = n->repeated.failures + n->first.failures; in > f.inNetwork) {
            f.network = name;
            f.inNetwork = in;
        }
        f.wait = std::max(f.wait, waitAfter(c.failures, kFreeTries));
    }
    // The shared count grows for every failure, proved network or not, but only unproved callers
    // wait on it. mAll is never reset.
    addFailure(mInAll, kFreeTriesInAll, now);
    ++mAll;
    if (!provedFrom(address))
        f.wait = std::max(f.wait, waitAfter(mInAll.failures, kFreeTriesInAll));
    f.inAll = mAll;
    return f;
}

void GuessThrottle::succeeded(const std::string& address) {
    mAddresses.erase(address);
    const std::string network = networkOf(address);
    // When full, the network with the smallest proof order, the oldest proof, gives way.
    if (!mProved.contains(network) && mProved.size() >= kSuccessesRemembered)
        mProved.erase(std::min_element(mProved.begin(), mProved.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; }));
    // Keyed by networkOf alone (/24 or /64), the same key provedFrom looks up.
    mProved[network] = ++mProofs;
}

std::uint32_t GuessThrottle::failuresOf(const std::string& address, Clock::time_point now) const {
    return addressFailures(address, now);
}

std::uint32_t GuessThrottle::networkFailures(const std::string& address,
                                             Clock::time_point now) const {
    std::uint32_t most = 0;
    // Only remembered failures count. The result is the highest sum of any one network, not a
    // total.
    for (const std::string& network : networksOf(address)) {
        const auto it = mNetworks.find(network);
        if (it == mNetworks.end())
            continue;
        std::uint32_t sum = 0;
        for (const Count* c : {&it->second.repeated, &it->second.first})
            if (!forgotten(c->last, now))
                sum += c->failures;
        most = std::max(most, sum);
    }
    return most;
}

} // namespace koru::netaudio
