#include "netaudio/GuessThrottle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

using Clock = GuessThrottle::Clock;

// Callers that try as fast as the throttle lets them, every try a failure, for a minute: how
// many tries they get and how many the throttle's own schedule allows. `address` names the
// caller of the n-th attempt.
struct Guesser {
    const char* name;
    std::function<std::string(int attempt)> address;
    int atMost; // tries in the minute
};
void PrintTo(const Guesser& g, std::ostream* out) {
    *out << g.name;
}

class GuessThrottleGuesser : public ::testing::TestWithParam<Guesser> {};

// Past the free tries a network's tries come one per wait, the wait doubling; whether the
// guesser calls again from one address, from a few, or from a new one every time.
TEST_P(GuessThrottleGuesser, GetsFewTriesInAMinute) {
    const Guesser& g = GetParam();
    GuessThrottle throttle;
    const Clock::time_point start = Clock::time_point{} + 1h;
    int tries = 0, attempts = 0;
    for (Clock::time_point now = start; now < start + 60s; now += 10ms) {
        const std::string address = g.address(attempts++);
        if (!throttle.mayTry(address, now))
            continue;
        ++tries;
        throttle.failed(address, now);
    }
    std::printf("[ figure   ] %s: %d tries in a minute of %d attempts\n", g.name, tries, attempts);
    EXPECT_LE(tries, g.atMost);
    EXPECT_GT(tries, int(GuessThrottle::kFreeTries)) << "held back before its free tries";
    EXPECT_EQ(throttle.failuresInAll(), std::uint64_t(tries));
}

// The free tries, then one after waits of 1, 2, 4, 8 and 16 s (at 31 s), the next only after 32 s
// more: kFreeTries + 5 in a minute for each of a network's two counts.
constexpr int kPerCount = int(GuessThrottle::kFreeTries) + 5;

INSTANTIATE_TEST_SUITE_P(
    Guessers, GuessThrottleGuesser,
    ::testing::Values(
        // The first failure of an address counts among its network's first tries.
        Guesser{"OneAddress", [](int) { return std::string("10.0.0.7"); }, 1 + kPerCount},
        Guesser{"FourAddresses", [](int n) { return "10.0.0." + std::to_string(2 + n % 4); },
                4 + kPerCount},
        Guesser{"ANewAddressEveryTime",
                [](int n) { return "10.0.0." + std::to_string(1 + n % 250); },
                // Back at its first address after 250 calls: some tries count as repeated.
                2 * kPerCount},
        Guesser{"ANewIpv6AddressEveryTime",
                [](int n) { return "2001:db8::" + std::to_string(n % 9999 + 1); }, kPerCount}),
    [](const ::testing::TestParamInfo<Guesser>& info) { return std::string(info.param.name); });

// Crowds whose every caller tries as fast as the throttle lets it, every try a failure, for a
// minute: one network; hundreds of networks, which together get about what one gets; and a
// guesser that takes a new IPv6 /64 for every try within one /48, held like one network.
struct Crowd {
    const char* name;
    int callers;
    std::function<std::string(int caller, int attempt)> address;
    int atMost; // tries in the minute, all callers together
};
void PrintTo(const Crowd& c, std::ostream* out) {
    *out << c.name;
}

std::string hex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", n & 0xffff);
    return text;
}
std::string ipv4Network(int n) {
    return "10." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".7";
}

class GuessThrottleCrowd : public ::testing::TestWithParam<Crowd> {};

TEST_P(GuessThrottleCrowd, GetsAboutWhatOneNetworkGets) {
    const Crowd& c = GetParam();
    GuessThrottle throttle;
    const Clock::time_point start = Clock::time_point{} + 1h;
    int tries = 0;
    std::vector<int> attempts(std::size_t(c.callers), 0);
    for (Clock::time_point now = start; now < start + 60s; now += 100ms)
        for (int caller = 0; caller < c.callers; ++caller) {
            const std::string address = c.address(caller, attempts[std::size_t(caller)]++);
            if (!throttle.mayTry(address, now))
                continue;
            ++tries;
            throttle.failed(address, now);
        }
    std::printf("[ figure   ] %s: %d tries in a minute\n", c.name, tries);
    EXPECT_LE(tries, c.atMost);
    EXPECT_LE(throttle.networksRemembered(), GuessThrottle::kRemembered);
}

// Past the free tries in all, one after waits of 1, 2, 4, 8 and 16 s (at 31 s), the next only
// after 32 s more: all callers together.
constexpr int kInAll = int(GuessThrottle::kFreeTriesInAll) + 5;

INSTANTIATE_TEST_SUITE_P(
    Crowds, GuessThrottleCrowd,
    ::testing::Values(
        Crowd{"OneNetwork", 1, [](int, int) { return std::string("10.0.0.7"); }, 1 + kPerCount},
        Crowd{"300Networks", 300, [](int n, int) { return ipv4Network(n); }, kInAll},
        Crowd{"1100Networks", 1100, [](int n, int) { return ipv4Network(n); }, kInAll},
        // Each try from a /64 of its own (and so from 256 /56s in turn) in 2001:db8:7::/48.
        Crowd{"NewIpv6PrefixesInOneSlash48", 300,
              [](int n, int attempt) {
                  return "2001:db8:7:" + hex(n * 600 + attempt) + "::" + hex(n + 1);
              },
              kPerCount},
        Crowd{"1100Ipv6Slash48s", 1100,
              [](int n, int attempt) { return "2001:db8:" + hex(n) + ":" + hex(attempt) + "::1"; },
              kInAll}),
    [](const ::testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

class GuessThrottleTest : public ::testing::Test {
protected:
    void fail(const std::string& address, int times) {
        for (int i = 0; i < times; ++i)
            throttle.failed(address, now);
    }
    GuessThrottle throttle;
    Clock::time_point now = Clock::time_point{} + 1h;
};

// A crowd that fails again and again from its few addresses holds back only those: a receiver
// at another address of its network tries at once.
TEST_F(GuessThrottleTest, ACrowdsFailuresHoldBackItsAddressesNotItsNeighbours) {
    for (const char* crowd : {"10.0.0.2", "10.0.0.3"})
        fail(crowd, 10);
    EXPECT_FALSE(throttle.mayTry("10.0.0.2", now));
    EXPECT_GT(throttle.waitFor("10.0.0.3", now), 0s);
    EXPECT_EQ(throttle.networkFailures("10.0.0.9", now), 20u);
    EXPECT_TRUE(throttle.mayTry("10.0.0.1", now));
    EXPECT_TRUE(throttle.mayTry("10.0.1.2", now)) << "another network was held back";

    // Once the receiver has proved the password its address starts afresh.
    fail("10.0.0.1", 1);
    EXPECT_EQ(throttle.failuresOf("10.0.0.1", now), 1u);
    throttle.succeeded("10.0.0.1");
    EXPECT_EQ(throttle.failuresOf("10.0.0.1", now), 0u);
}

// Callers that come together while their network is held back share its turn: one try per wait.
TEST_F(GuessThrottleTest, CallersTogetherShareTheirNetworksTurn) {
    fail("10.0.0.2", 1 + int(GuessThrottle::kFreeTries));
    now += 2 * GuessThrottle::kFirstWait;
    EXPECT_TRUE(throttle.mayTry("10.0.0.2", now));
    EXPECT_FALSE(throttle.mayTry("10.0.0.2", now));
    EXPECT_FALSE(throttle.mayTry("10.0.0.2", now + 500ms));
}

TEST_F(GuessThrottleTest, TheWaitDoublesUpToItsLongestAndIsForgottenInTime) {
    fail("10.0.0.2", 1); // its first failure: among the network's first tries
    Clock::duration last{};
    for (int i = 0; i < 20; ++i) {
        const auto f = throttle.failed("10.0.0.2", now);
        EXPECT_EQ(f.network, "10.0.0.0/24");
        EXPECT_EQ(f.inNetwork, std::uint32_t(i + 2));
        if (std::uint32_t(i + 1) < GuessThrottle::kFreeTries) {
            EXPECT_EQ(f.wait, 0s) << i;
            continue;
        }
        const auto expected =
            last == Clock::duration{}
                ? Clock::duration(GuessThrottle::kFirstWait)
                : std::min<Clock::duration>(2 * last, GuessThrottle::kLongestWait);
        EXPECT_EQ(f.wait, expected) << i;
        last = f.wait;
    }
    EXPECT_EQ(last, GuessThrottle::kLongestWait);
    EXPECT_GE(GuessThrottle::kLongestWait, 60s);
    EXPECT_EQ(throttle.waitFor("10.0.0.2", now), GuessThrottle::kLongestWait);

    now += GuessThrottle::kMemory;
    EXPECT_EQ(throttle.waitFor("10.0.0.2", now), 0s);
    EXPECT_EQ(throttle.networkFailures("10.0.0.2", now), 0u);
    EXPECT_EQ(throttle.failed("10.0.0.2", now).inNetwork, 1u) << "the old count came back";
}

// Remembering is bounded: a flood of new addresses and networks makes room by forgetting the
// longest quiet, not the one that fails without pause.
TEST_F(GuessThrottleTest, AFloodOfNewCallersDoesNotWashAnEagerRecordAway) {
    fail("10.0.0.2", 20);
    for (std::size_t i = 0; i < 3 * GuessThrottle::kRemembered; ++i) {
        now += 1ms;
        throttle.failed("10." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".1",
                        now);
        if (i % 100 == 0)
            fail("10.0.0.2", 1);
    }
    EXPECT_GT(throttle.waitFor("10.0.0.2", now), 0s);
}

// A network whose failures are still remembered keeps them however many new networks fail:
// once every place is taken, newcomers count in all only, and wait their turn with all.
TEST_F(GuessThrottleTest, ANetworkHeldBackIsNeverForgottenToMakeRoom) {
    fail("10.0.0.2", 20);
    for (std::size_t i = 0; i < 3 * GuessThrottle::kRemembered; ++i) {
        now += 10ms;
        throttle.failed(ipv4Network(int(1000 + i)), now);
    }
    EXPECT_LE(throttle.networksRemembered(), GuessThrottle::kRemembered);
    EXPECT_EQ(throttle.networkFailures("10.0.0.2", now), 20u) << "forgotten to make room";
    EXPECT_GT(throttle.waitFor("10.0.0.2", now), 0s);
    EXPECT_GT(throttle.waitFor("10.250.0.1", now), 0s) << "a newcomer got a free try";

    // Quiet long enough, the old ones make room again.
    now += GuessThrottle::kMemory;
    EXPECT_EQ(throttle.waitFor("10.250.0.1", now), 0s);
    EXPECT_EQ(throttle.failed("10.250.0.1", now).inNetwork, 1u);
}

// While a crowd of networks guesses, a network that never proved the password waits its turn
// with them; one where a receiver proved it gets in at once, again and again.
TEST_F(GuessThrottleTest, ANetworkThatProvedThePasswordSkipsTheTurnOfAll) {
    throttle.succeeded("10.9.9.9");
    for (int n = 0; n < int(GuessThrottle::kFreeTriesInAll); ++n)
        throttle.failed(ipv4Network(n), now);
    EXPECT_GT(throttle.waitFor("10.200.0.1", now), 0s);
    EXPECT_FALSE(throttle.mayTry("10.200.0.1", now));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(throttle.mayTry("10.9.9.1", now)) << i;
    // Its turn comes: one newcomer tries, the next waits again.
    now += throttle.waitFor("10.200.0.1", now);
    EXPECT_TRUE(throttle.mayTry("10.200.0.1", now));
    EXPECT_FALSE(throttle.mayTry("10.201.0.1", now));
}

} // namespace
