#include "netaudio/SenderKeys.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

using koru::test::eventually;

// A salt lives its time, then gives way to one whose key was made beforehand; each key is the
// password's hash under its own salt, and a new password starts afresh.
TEST(SenderKeys, SaltsAreRenewedWithTheirKeysMadeBeforehand) {
    SenderKeys keys;
    auto now = SenderKeys::Clock::time_point{} + 1h;
    const auto first = keys.current("pw", now);
    ASSERT_TRUE(eventually([&] { return first->ready(); }));
    ASSERT_TRUE(first->key());
    EXPECT_EQ(*first->key(), derivePasswordKey("pw", first->salt()));

    now += SenderKeys::kSaltLife / 2;
    EXPECT_EQ(keys.current("pw", now), first);
    now += SenderKeys::kSaltLife / 2;
    // The next key had half a salt's life to be made: wait for it, as the clock stands still.
    std::shared_ptr<const SaltedKey> second;
    ASSERT_TRUE(eventually([&] {
        second = keys.current("pw", now);
        return second != first;
    }));
    EXPECT_NE(second->salt(), first->salt());
    ASSERT_TRUE(second->ready()) << "a salt was handed out before its key was made";
    EXPECT_EQ(*second->key(), derivePasswordKey("pw", second->salt()));
    EXPECT_EQ(keys.current("pw", now + SenderKeys::kSaltLife / 4), second);

    const auto changed = keys.current("other", now);
    EXPECT_EQ(changed->password(), "other");
    EXPECT_NE(changed->salt(), second->salt());
    ASSERT_TRUE(eventually([&] { return changed->ready(); }));
    EXPECT_EQ(*changed->key(), derivePasswordKey("other", changed->salt()));
    // No password, nothing to hash.
    const auto none = keys.current("", now);
    EXPECT_TRUE(none->ready());
    EXPECT_FALSE(none->key());
}

} // namespace
