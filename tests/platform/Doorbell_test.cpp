#include "platform/audio/Doorbell.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using koru::platform::Doorbell;

TEST(Doorbell, ARingWithNobodyAsleepCostsNoWakeAndIsNotLost) {
    Doorbell bell;
    const std::uint32_t seen = bell.rings();
    for (int i = 0; i < 3; ++i)
        bell.ring();
    EXPECT_EQ(bell.wakeCalls(), 0u) << "nobody slept: no system call";
    EXPECT_EQ(bell.rings(), seen + 3);
    // The rings came before the sleep: it must not wait for another.
    bell.waitWhile(seen);
}

// Two threads hand a turn back and forth, each sleeping until the other rings: the sleeper is
// as often as possible just about to sleep when the ring comes. A ring lost in that window
// leaves both asleep for good (the test then never ends).
TEST(Doorbell, NoRingIsLostBetweenGoingToSleepAndTheRing) {
    constexpr int kRounds = 20000;
    Doorbell toPartner;
    Doorbell toMain;
    std::atomic<int> partnerTurns{0};
    std::atomic<int> mainTurns{0};
    std::thread partner([&] {
        for (int round = 1; round <= kRounds; ++round) {
            for (;;) {
                const std::uint32_t seen = toPartner.rings();
                if (mainTurns.load() >= round)
                    break;
                toPartner.waitWhile(seen);
            }
            partnerTurns.store(round);
            toMain.ring();
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        mainTurns.store(round);
        toPartner.ring();
        for (;;) {
            const std::uint32_t seen = toMain.rings();
            if (partnerTurns.load() >= round)
                break;
            toMain.waitWhile(seen);
        }
    }
    partner.join();
    EXPECT_EQ(partnerTurns.load(), kRounds);
    EXPECT_LE(toPartner.wakeCalls(), std::uint64_t(kRounds)) << "at most one wake per ring";
}

// A sleeper the scheduler is slow to run after its wake-up: the rings meanwhile (one per server
// period) must not each make a system call.
TEST(Doorbell, RingsBeforeTheWokenSleeperRunsMakeOneWake) {
    Doorbell bell;
    std::atomic<pid_t> sleeperTid{0};
    const std::uint32_t seen = bell.rings();
    std::thread sleeper([&] {
        sleeperTid.store(pid_t(::syscall(SYS_gettid)));
        bell.waitWhile(seen);
    });
    // Asleep in the kernel once its state reads 'S' (it does nothing else before it sleeps).
    const auto asleep = [&] {
        const pid_t tid = sleeperTid.load();
        return tid != 0 && koru::test::processState(tid) == 'S';
    };
    ASSERT_TRUE(koru::test::spinUntil(asleep, 10000));
    for (int i = 0; i < 4; ++i)
        bell.ring();
    sleeper.join();
    EXPECT_EQ(bell.wakeCalls(), 1u);
}
