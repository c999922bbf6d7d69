#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace koru::netaudio {

// Slows down whoever tries passwords at the sender. A failed try is a handshake that got the
// sender's share and then did not confirm: a wrong confirmation, a receiver that found ours wrong,
// or one that went away or ran out of time (a guesser learns whether its one password was right
// from our share alone, so leaving is a guess too). Failures are counted per network, as the
// handshake slots group callers, and in all; past kFreeTries, a network gets one try per wait,
// the wait doubling with each failure up to kLongestWait.
//
// A network keeps two counts: one for the addresses that have failed here before, one for those
// that have not. A crowd or a guesser that calls again from the same few addresses then slows
// only itself, and a receiver at another address of its network still gets in at once; a guesser
// that takes a new address for every try is slowed all the same by the second count.
//
// Free of sockets and of the clock: the caller says when things happen. One thread.
class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kFreeTries = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{64};
    // A network that has not failed for this long starts afresh.
    static constexpr std::chrono::minutes kMemory{15};
    // Networks and addresses remembered at most; the longest quiet are forgotten first.
    static constexpr std::size_t kRemembered = 1024;

    // Whether a caller from `address` may try now; a try let in while its network is held back
    // takes that network's turn.
    bool mayTry(const std::string& address, Clock::time_point now);
    // What mayTry would say, changing nothing: how long until the caller's turn (zero: now).
    Clock::duration waitFor(const std::string& address, Clock::time_point now) const;

    struct Failure {
        std::string network;
        std::uint32_t inNetwork = 0; // both its counts together
        std::uint64_t inAll = 0;
        Clock::duration wait{}; // until the next try from the address's count
    };
    Failure failed(const std::string& address, Clock::time_point now);
    // The password was proved from `address`: it no longer counts as one that failed.
    void succeeded(const std::string& address);

    // Failures of `address` itself, and of its network, still remembered.
    std::uint32_t failuresOf(const std::string& address, Clock::time_point now) const;
    std::uint32_t networkFailures(const std::string& address, Clock::time_point now) const;
    std::uint64_t failuresInAll() const { return mAll; }

private:
    struct Count {
        std::uint32_t failures = 0;
        Clock::time_point last{};
        Clock::time_point nextTry{};
    };
    struct Network {
        Count repeated; // from addresses that failed before
        Count first;    // from addresses that had not
        Clock::time_point last{};
    };
    struct Address {
        std::uint32_t failures = 0;
        Clock::time_point last{};
    };

    static Clock::duration waitAfter(std::uint32_t failures);
    static bool forgotten(Clock::time_point last, Clock::time_point now) {
        return now - last >= kMemory;
    }
    std::uint32_t addressFailures(const std::string& address, Clock::time_point now) const;
    template <typename Map> static void forgetOldest(Map& map);

    std::unordered_map<std::string, Network> mNetworks;
    std::unordered_map<std::string, Address> mAddresses;
    std::uint64_t mAll = 0;
};

} // namespace koru::netaudio
