/*
 * Maps caller addresses to network names and decides who holds the handshake slots. admit first
 * counts the caller's call. When its network already holds kPerNetwork slots, or all kSlots are
 * taken, admit looks for one holder to displace, within the caller's own network when that is
 * full. It weighs decayed call counts and, when given, the GuessThrottle's failures. Call counts
 * halve every kCallMemory, and the quietest quarter is forgotten when the map is full.
 */
#include "HandshakeSlots.h"

#include "GuessThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace koru::netaudio {

namespace {

std::string ipv4Network(in_addr address) {
    reinterpret_cast<std::uint8_t*>(&address)[3] = 0;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + "/24";
}

} // namespace

namespace {

std::string ipv6Network(in6_addr address, int prefix) {
    // Only whole bytes are kept, 8 for /64, 7 for /56 and 6 for /48, and the rest are zeroed.
    const int keep = prefix / 8;
    std::memset(address.s6_addr + keep, 0, std::size_t(16 - keep));
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

// The networks of `address`, the narrowest first; only that one unless `wider`.
std::vector<std::string> networks(const std::string& address, bool wider) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return {ipv4Network(v4)};
    in6_addr v6{};
    // Text that is no address gives one empty name, so front() is always valid and all such
    // callers share one network.
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return {std::string()};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // The IPv4 address sits in the last four bytes, and it gets only its /24, never wider
        // networks.
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return {ipv4Network(v4)};
    }
    if (!wider)
        return {ipv6Network(v6, 64)};
    return {ipv6Network(v6, 64), ipv6Network(v6, 56), ipv6Network(v6, 48)};
}

} // namespace

std::string networkOf(const std::string& address) {
    return networks(address, false).front();
}

std::vector<std::string> networksOf(const std::string& address) {
    return networks(address, true);
}

void HandshakeSlots::decay(Calls& c, Clock::time_point now) {
    if (now <= c.since)
        return;
    // For example, count 12 checked 25 s after since gives two periods, so the count becomes 3 and
    // since moves 20 s on, keeping the 5 s already spent in the current period.
    const auto periods = (now - c.since) / kCallMemory;
    if (periods == 0)
        return;
    // A shift by 32 or more of a 32-bit value is undefined, so such spans give zero directly.
    c.count = periods >= 32 ? 0 : c.count >> periods;
    c.since += periods * kCallMemory;
}

std::uint32_t HandshakeSlots::calls(const std::string& address, Clock::time_point now, bool call) {
    auto it = mCalls.find(address);
    if (it == mCalls.end()) {
        // A lookup without a call creates no entry, so checking a holder in admit never takes a
        // place in the map.
        if (!call)
            return 0;
        if (mCalls.size() >= kRemembered)
            forgetQuietest(now);
        it = mCalls.emplace(address, Calls{0, now}).first;
    }
    Calls& c = it->second;
    decay(c, now);
    if (call)
        ++c.count;
    return c.count;
}

void HandshakeSlots::forgetQuietest(Clock::time_point now) {
    // The quietest quarter goes at once, so a stream of new addresses costs a scan only now and
    // then.
    std::vector<decltype(mCalls)::iterator> all;
    all.reserve(mCalls.size());
    for (auto it = mCalls.begin(); it != mCalls.end(); ++it) {
        // Every count is decayed to now first, so entries last touched long ago compare by what
        // they count now.
        decay(it->second, now);
        all.push_back(it);
    }
    const auto quarter = all.begin() + std::ptrdiff_t(all.size() / 4 + 1);
    std::nth_element(all.begin(), quarter, all.end(),
                     [](auto a, auto b) { return a->second.count < b->second.count; });
    for (auto it = all.begin(); it != quarter; ++it)
        mCalls.erase(*it);
}

std::optional<HandshakeSlots::Admission> HandshakeSlots::admit(const std::string& address,
                                                               Clock::time_point now,
                                                               const GuessThrottle* failures) {
    const std::string network = networkOf(address);
    // The newcomer's own call is counted before any comparison, so mine is at least 1.
    const std::uint32_t mine = calls(address, now, true);
    const auto inNetwork = std::size_t(std::count_if(
        mHolders.begin(), mHolders.end(), [&](const Holder& h) { return h.network == network; }));

    Admission admission;
    if (inNetwork >= kPerNetwork || mHolders.size() >= kSlots) {
        // Within its own network when that holds its share, else anywhere.
        const bool ownNetwork = inNetwork >= kPerNetwork;
        auto victim = mHolders.end();
        std::uint32_t victimCalls = 0;
        const std::uint32_t myFailures = failures ? failures->failuresOf(address, now) : 0;
        for (auto it = mHolders.begin(); it != mHolders.end(); ++it) {
            if (ownNetwork && it->network != network)
                continue;
            const std::uint32_t theirs = calls(it->address, now, false);
            // From a network that abandons handshakes, and more of a suspect than the newcomer:
            // it failed more often, or as often and calls more often.
            const std::uint32_t theirFailures =
                failures ? failures->failuresOf(it->address, now) : 0;
            const bool abandoner =
                failures &&
                failures->networkFailures(it->address, now) >= GuessThrottle::kFreeTries &&
                (theirFailures > myFailures || (theirFailures == myFailures && theirs > mine));
            // A holder that is no abandoner goes only when it has not spoken and it calls more
            // than the newcomer, or as often while quiet past kQuietGrace. With mine 3, a holder
            // with 3 calls is kept at 300 ms and becomes eligible at 600 ms.
            if (!abandoner) {
                if (it->spoke || theirs < mine)
                    continue;
                if (now - it->since < kQuietGrace && theirs <= mine)
                    continue;
            }
            // The most eager caller first, then the longest quiet.
            if (victim == mHolders.end() || theirs > victimCalls ||
                (theirs == victimCalls && it->since < victim->since)) {
                victim = it;
                victimCalls = theirs;
            }
        }
        // The caller is turned away, but its call stays counted, so quick retries raise mine.
        if (victim == mHolders.end())
            return std::nullopt;
        // The displaced holder leaves the slots here, and closing its handshake is left to the
        // caller.
        admission.displaced = victim->id;
        mHolders.erase(victim);
    }
    admission.id = mNext++;
    mHolders.push_back({admission.id, address, network, now, false});
    return admission;
}

void HandshakeSlots::spoke(Id id) {
    for (Holder& h : mHolders)
        if (h.id == id)
            h.spoke = true;
}

void HandshakeSlots::release(Id id) {
    std::erase_if(mHolders, [&](const Holder& h) { return h.id == id; });
}

void HandshakeSlots::clear() {
    // Only the holders go, and call counts stay.
    mHolders.clear();
}

} // namespace koru::netaudio
