#include "netaudio/GuessThrottle.h"
#include "netaudio/HandshakeSlots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

struct NetworkCase {
    const char* address;
    const char* network;
};

TEST(HandshakeSlotsNetwork, AddressesFallIntoTheirNetworks) {
    const NetworkCase cases[] = {
        {"192.168.1.17", "192.168.1.0/24"},
        {"192.168.1.255", "192.168.1.0/24"},
        {"192.168.2.17", "192.168.2.0/24"},
        {"127.0.0.5", "127.0.0.0/24"},
        // Mapped IPv4 is the IPv4 host it names, not one IPv6 /64 shared by every such host.
        {"::ffff:192.168.1.17", "192.168.1.0/24"},
        {"::ffff:10.1.2.3", "10.1.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1234:5678:9abc:def0", "fe80::/64"},
        {"::1", "::/64"},
        // IPv4 written into IPv6 any other way is an IPv6 host like any other.
        {"64:ff9b::192.168.1.17", "64:ff9b::/64"},
        {"", ""},
        {"receiver.local", ""},
        {"192.168.1", ""},
        {"192.168.1.17:52800", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(networkOf(c.address), c.network) << c.address;
}

// The slots with a clock the test moves by hand.
class HandshakeSlotsTest : public ::testing::Test {
protected:
    std::optional<HandshakeSlots::Admission> call(const std::string& address) {
        return gate.admit(address, now);
    }
    // `times` calls from `address`; answers the slots they got.
    std::vector<HandshakeSlots::Admission> calls(const std::string& address, int times) {
        std::vector<HandshakeSlots::Admission> got;
        for (int i = 0; i < times; ++i)
            if (auto a = call(address))
                got.push_back(*a);
        return got;
    }

    HandshakeSlots gate;
    HandshakeSlots::Clock::time_point now{};
};

TEST_F(HandshakeSlotsTest, FourAddressesOfOneNetworkHoldOnlyItsShare) {
    int admitted = 0;
    for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"})
        if (call(address))
            ++admitted;
    EXPECT_EQ(admitted, int(HandshakeSlots::kPerNetwork));
    // The rest of the slots stay for everyone else.
    EXPECT_TRUE(call("10.0.1.2"));
    EXPECT_TRUE(call("::ffff:10.0.2.2"));
    // A mapped address is no way round its network's share.
    EXPECT_TRUE(call("10.0.2.3"));
    EXPECT_FALSE(call("::ffff:10.0.2.4"));
    EXPECT_EQ(gate.held(), 5u);
}

TEST_F(HandshakeSlotsTest, AQuietHolderGivesWayAfterTheGraceOneThatSpokeKeepsItsSlot) {
    const auto quiet = call("10.0.0.2");
    const auto speaking = call("10.0.0.3");
    ASSERT_TRUE(quiet && speaking);
    gate.spoke(speaking->id);

    now += HandshakeSlots::kQuietGrace - 1ms;
    EXPECT_FALSE(call("10.0.0.4")) << "a holder still within its grace gave way";
    now += 1ms;
    const auto newcomer = call("10.0.0.5");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->displaced, quiet->id);

    // Long past the grace: only the newcomer, quiet in turn, gives way.
    now += 10 * HandshakeSlots::kQuietGrace;
    const auto next = call("10.0.0.6");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->displaced, newcomer->id);
    gate.spoke(next->id);
    now += 10 * HandshakeSlots::kQuietGrace;
    EXPECT_FALSE(call("10.0.0.7")) << "a holder that spoke was pushed out";

    // A slot given back is free again.
    gate.release(speaking->id);
    const auto free = call("10.0.0.8");
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->displaced);
}

// Callers that reconnect at once keep their slots young; a receiver that calls now and then
// still gets in past them at its first call, and once in, they cannot push it out.
TEST_F(HandshakeSlotsTest, AReceiverGetsPastACrowdThatReconnectsAtOnce) {
    const std::vector<std::string> crowd = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    std::vector<HandshakeSlots::Id> crowdIds;
    for (int round = 0; round < 5; ++round) {
        for (const auto& address : crowd)
            for (const auto& a : calls(address, 2))
                crowdIds.push_back(a.id);
        now += 10ms;
    }
    ASSERT_EQ(gate.held(), HandshakeSlots::kPerNetwork);

    const auto receiver = call("10.0.0.1");
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->displaced);
    EXPECT_NE(std::find(crowdIds.begin(), crowdIds.end(), *receiver->displaced), crowdIds.end());

    // Before it says anything, and after.
    for (const bool spoke : {false, true}) {
        if (spoke)
            gate.spoke(receiver->id);
        for (int round = 0; round < 20; ++round) {
            for (const auto& address : crowd)
                for (const auto& a : calls(address, 2))
                    EXPECT_NE(a.displaced, receiver->id) << "round " << round;
            now += spoke ? 100ms : 1ms;
        }
    }
}

TEST_F(HandshakeSlotsTest, WithEverySlotTakenANewcomerDisplacesAQuietHolderAnywhere) {
    std::vector<HandshakeSlots::Admission> held;
    for (int network = 1; network <= 4; ++network)
        for (int host = 2; host <= 3; ++host) {
            const auto a = call("10.0." + std::to_string(network) + "." + std::to_string(host));
            ASSERT_TRUE(a);
            held.push_back(*a);
        }
    ASSERT_EQ(gate.held(), HandshakeSlots::kSlots);
    // Every holder called as often as the newcomer and is within its grace: nobody gives way.
    EXPECT_FALSE(call("10.0.9.2"));

    now += HandshakeSlots::kQuietGrace;
    for (std::size_t i = 1; i < held.size(); ++i)
        gate.spoke(held[i].id);
    const auto newcomer = call("10.0.9.3");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->displaced, held[0].id) << "the only quiet holder";
    gate.spoke(newcomer->id);
    now += 10 * HandshakeSlots::kQuietGrace;
    EXPECT_FALSE(call("10.0.9.4")) << "every holder spoke";
}

// A receiver deriving its password's key says nothing for a while: callers that reconnect more
// often than it does cannot push it out for that, however long past the grace.
TEST_F(HandshakeSlotsTest, AQuietHolderThatCallsLessThanTheNewcomerKeepsItsSlot) {
    const auto receiver = call("10.0.0.1");
    ASSERT_TRUE(receiver);
    calls("10.0.0.2", 10);
    now += 4 * HandshakeSlots::kQuietGrace;
    for (const auto& a : calls("10.0.0.2", 10))
        EXPECT_NE(a.displaced, receiver->id);
}

// Callers that take our share and never confirm speak the handshake well, but their network's
// failures mount: a newcomer that has failed less takes their slots, spoken or not, and they
// cannot take its.
TEST_F(HandshakeSlotsTest, HoldersFromANetworkThatAbandonsHandshakesGiveWayToACleanNewcomer) {
    GuessThrottle failures;
    for (const char* crowd : {"10.0.0.2", "10.0.0.3"})
        for (std::uint32_t i = 0; i < GuessThrottle::kFreeTries; ++i)
            failures.failed(crowd, now);
    failures.failed("10.0.1.2", now); // another network, one failure
    const auto admit = [&](const char* address) { return gate.admit(address, now, &failures); };

    std::vector<HandshakeSlots::Id> crowd;
    for (const char* address : {"10.0.0.2", "10.0.0.3"}) {
        const auto a = admit(address);
        ASSERT_TRUE(a);
        gate.spoke(a->id);
        crowd.push_back(a->id);
    }
    EXPECT_FALSE(admit("10.0.0.2")) << "one abandoner took another's slot";

    const auto receiver = admit("10.0.0.1");
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->displaced);
    EXPECT_NE(std::find(crowd.begin(), crowd.end(), *receiver->displaced), crowd.end());
    gate.spoke(receiver->id);
    for (int i = 0; i < 5; ++i) {
        const auto a = admit("10.0.0.3");
        EXPECT_FALSE(a && a->displaced == receiver->id);
    }

    // One failure is no crowd: a holder that spoke from that network keeps its slot.
    gate.clear();
    for (int host = 2; host <= 9; ++host) {
        const auto a =
            admit(("10.0." + std::to_string(host - 1) + "." + std::to_string(host)).c_str());
        ASSERT_TRUE(a);
        gate.spoke(a->id);
    }
    ASSERT_EQ(gate.held(), HandshakeSlots::kSlots);
    EXPECT_FALSE(admit("10.0.9.1"));
}

// An address's calls count against it for a while only: a receiver that called often an hour
// ago is not held back by it now.
TEST_F(HandshakeSlotsTest, CallsAreForgottenOverTime) {
    ASSERT_EQ(calls("10.0.0.3", 40).size(), 2u); // both of its network's slots, and a record
    // While the calls are remembered, a quieter address displaces a holder within its grace.
    const auto quieter = call("10.0.0.2");
    ASSERT_TRUE(quieter);
    EXPECT_TRUE(quieter->displaced);

    gate.clear();
    now += 20 * HandshakeSlots::kCallMemory;
    ASSERT_TRUE(call("10.0.0.3"));
    ASSERT_TRUE(call("10.0.0.4"));
    EXPECT_FALSE(call("10.0.0.2")) << "the old record still counts";
}

// Calls from a flood of addresses called once each are what is forgotten when too many are
// remembered, not the record of an address that calls without pause.
TEST_F(HandshakeSlotsTest, AFloodOfNewAddressesDoesNotWashAnEagerRecordAway) {
    calls("10.0.0.3", 40);
    for (std::size_t i = 0; i < 3 * HandshakeSlots::kRemembered; ++i)
        call("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    calls("10.0.0.2", 5);
    gate.clear();
    ASSERT_EQ(calls("10.0.0.3", 2).size(), 2u);
    // Called more than the eager address would have, had its record been forgotten.
    const auto quieter = call("10.0.0.2");
    ASSERT_TRUE(quieter);
    EXPECT_TRUE(quieter->displaced);
}

} // namespace
