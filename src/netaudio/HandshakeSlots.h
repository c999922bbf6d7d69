#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace koru::netaudio {

class GuessThrottle;

// The network a caller's address belongs to, as text: an IPv4 /24 ("192.168.1.0/24") or an IPv6
// /64 ("2001:db8:1:2::/64"); an IPv4-mapped IPv6 address counts as the IPv4 one. Empty for text
// that is no address, so every unknown caller shares one network.
std::string networkOf(const std::string& address);
// networkOf's network first, then for IPv6 the wider ones one holder of addresses may use as
// well: its /56 and its /48 ("2001:db8:1::/48").
std::vector<std::string> networksOf(const std::string& address);

// Which callers may hold one of the sender's few handshake slots. A caller is let in while a
// slot is free and its network holds fewer than its share; otherwise it may take the place of a
// holder that has not yet sent a well-formed message, when that holder has been quiet past the
// grace or comes from an address that has called more often of late than the newcomer's, or of a
// holder, spoken or not, whose network has abandoned many handshakes and whose address has failed
// more often than the newcomer's (or as often, and called more often). Other holders keep their
// slots until the sender's own deadlines end their handshakes; a quiet holder whose address calls
// less often than the newcomer's is one.
//
// So callers that reconnect at once, from however many addresses of one network, hold at most
// that network's share, and a receiver that calls now and then still gets in past them: its
// address has called less often than theirs, and once it has sent its first message it cannot
// be pushed out by them. A crowd that speaks the handshake and never finishes it loses its slots
// to newcomers as its failures mount (and is held back by the sender's GuessThrottle). What this
// cannot tell apart is a crowd spread over as many addresses as it makes calls: such a crowd in
// the receiver's own network can still keep it out, and elsewhere needs four networks to take
// every slot.
//
// Free of sockets and of the clock: the caller says when things happen. One thread.
class HandshakeSlots {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    static constexpr std::size_t kSlots = 8;
    static constexpr std::size_t kPerNetwork = 2;
    // A receiver answers the sender's first message as soon as it reads it: one round trip (a
    // few hundred milliseconds across the world at most) and a turn of each end's loop. A holder
    // quiet for longer than this is not a receiver on its way in; and a receiver turned away
    // while such holders were fresh finds them past their grace when it calls again a second
    // later, well within the two seconds it may be kept waiting.
    static constexpr std::chrono::milliseconds kQuietGrace{500};
    // How long an address's calls count against it: halved every period.
    static constexpr std::chrono::seconds kCallMemory{10};
    // Addresses whose calls are remembered at most; the quietest are forgotten first.
    static constexpr std::size_t kRemembered = 1024;

    struct Admission {
        Id id = 0;
        std::optional<Id> displaced; // the holder whose slot the caller takes: close it
    };

    // A caller from `address` at `now`: its slot, or none when it must be turned away.
    // `failures`, when given, tells which holders come from networks that abandon handshakes.
    std::optional<Admission> admit(const std::string& address, Clock::time_point now,
                                   const GuessThrottle* failures = nullptr);
    // The holder sent a well-formed message of the handshake: it keeps its slot from now on.
    void spoke(Id id);
    // The holder is done with, in or out.
    void release(Id id);
    void clear();
    std::size_t held() const { return mHolders.size(); }

private:
    struct Holder {
        Id id;
        std::string address;
        std::string network;
        Clock::time_point since;
        bool spoke = false;
    };
    struct Calls {
        std::uint32_t count = 0;
        Clock::time_point since; // the start of the current period
    };

    static void decay(Calls& c, Clock::time_point now);
    // Calls from `address`, decayed to `now`; adds one when `call`.
    std::uint32_t calls(const std::string& address, Clock::time_point now, bool call);
    void forgetQuietest(Clock::time_point now);

    std::vector<Holder> mHolders;
    std::unordered_map<std::string, Calls> mCalls;
    Id mNext = 1;
};

} // namespace koru::netaudio
