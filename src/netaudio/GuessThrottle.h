#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace koru::netaudio {

// Slows down whoever tries passwords at the sender. A failed try is a handshake that got the
// sender's share and then did not confirm: a wrong confirmation, a receiver that found ours wrong,
// or one that went away or ran out of time (a guesser learns whether its one password was right
// from our share alone, so leaving is a guess too). Failures are counted per network, as the
// handshake slots group callers, and in all; past kFreeTries, a network gets one try per wait,
// the wait doubling with each failure up to kLongestWait. An IPv6 caller's failures count in its
// /64, /56 and /48 alike, and the strictest of the three holds it: a guesser that takes a new
// /64 (or /56) for every try is held like one network.
//
// A network keeps two counts: one for the addresses that have failed here before, one for those
// that have not. A crowd or a guesser that calls again from the same few addresses then slows
// only itself, and a receiver at another address of its network still gets in at once; a guesser
// that takes a new address for every try is slowed all the same by the second count.
//
// Many networks together get about what one gets: past kFreeTriesInAll failures in all, every
// network where the password was never proved waits for one turn they share, that wait doubling
// as a network's does. A network where a receiver proved the password keeps its own counts only,
// so a receiver that got in before gets in again at once while a crowd guesses elsewhere.
//
// Memory is bounded without giving anyone its free tries back: a network whose failures are
// still remembered is never forgotten to make room. Once every place is taken by such networks, a
// new network's failures count in all only, and the turn all share holds it.
//
// Free of sockets and of the clock: the caller says when things happen. One thread.
class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kFreeTries = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{64};
    // A network that has not failed for this long starts afresh; so do all together.
    static constexpr std::chrono::minutes kMemory{15};
    // Failures from all networks together before those without a success take turns.
    static constexpr std::uint32_t kFreeTriesInAll = 30;
    // Networks remembered at most (an IPv6 caller takes three: its /64, /56 and /48).
    static constexpr std::size_t kRemembered = 1024;
    // Addresses remembered at most; the longest quiet are forgotten first. Forgetting one only
    // moves its next failure from one of its network's counts to the other.
    static constexpr std::size_t kAddressesRemembered = 1024;
    // Networks where the password was proved, remembered at most; the oldest proof goes first,
    // which only makes that network wait with the others again.
    static constexpr std::size_t kSuccessesRemembered = 256;

    // Whether a caller from `address` may try now; a try let in while its network (or all) is
    // held back takes that turn.
    bool mayTry(const std::string& address, Clock::time_point now);
    // What mayTry would say, changing nothing: how long until the caller's turn (zero: now).
    Clock::duration waitFor(const std::string& address, Clock::time_point now) const;

    struct Failure {
        std::string network;         // of the caller's networks, the one that failed most
        std::uint32_t inNetwork = 0; // both its counts together
        std::uint64_t inAll = 0;
        Clock::duration wait{}; // until the next try from the address's counts
    };
    Failure failed(const std::string& address, Clock::time_point now);
    // The password was proved from `address`: it no longer counts as one that failed, and its
    // network no longer waits with those that never proved it.
    void succeeded(const std::string& address);

    // Failures of `address` itself, and of its network (the most of its networks), still
    // remembered.
    std::uint32_t failuresOf(const std::string& address, Clock::time_point now) const;
    std::uint32_t networkFailures(const std::string& address, Clock::time_point now) const;
    std::uint64_t failuresInAll() const { return mAll; }
    std::size_t networksRemembered() const { return mNetworks.size(); }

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

    static Clock::duration waitAfter(std::uint32_t failures, std::uint32_t free);
    static bool forgotten(Clock::time_point last, Clock::time_point now) {
        return now - last >= kMemory;
    }
    static Clock::duration remaining(const Count& c, std::uint32_t free, Clock::time_point now);
    static void takeTurn(Count& c, std::uint32_t free, Clock::time_point now);
    static void addFailure(Count& c, std::uint32_t free, Clock::time_point now);
    std::uint32_t addressFailures(const std::string& address, Clock::time_point now) const;
    bool provedFrom(const std::string& address) const;
    // A place for `network`, or null when every place holds a network still remembered.
    Network* place(const std::string& network, Clock::time_point now);
    void forgetOldestAddresses();

    std::unordered_map<std::string, Network> mNetworks;
    // No room was found at the last look, and none can free up before this.
    Clock::time_point mNoRoomUntil{};
    std::unordered_map<std::string, Address> mAddresses;
    std::unordered_map<std::string, std::uint64_t> mProved; // network → order of its last proof
    std::uint64_t mProofs = 0;
    Count mInAll; // failures from every network, as one count
    std::uint64_t mAll = 0;
};

} // namespace koru::netaudio
