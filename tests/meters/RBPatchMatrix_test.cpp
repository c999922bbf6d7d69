/*
 * Tests the patch matrix that maps 256 recorder entries to input channel numbers. A new matrix is
 * the identity, and it restores from and saves to a dictionary under "Patching.Array", with
 * "Patching.Sources" when sources are tracked. It answers -1 for indices past the end, tells a
 * delegate of each change, and labels channels from a live name function or from the names it was
 * built with. The last test builds a matrix whose sources are all awaited, saves it through a
 * property list under two locales, reopens it and then resolves the awaited sources.
 */
#include "meters/RBPatchMatrix.h"

#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QVariantList>

namespace {

// Reads every one of the kEntries slots through channelNumberAtIndex, so each comparison covers
// the whole matrix and not only the channels the matrix was named with.
std::vector<std::int32_t> entries(const RBPatchMatrix& matrix) {
    std::vector<std::int32_t> out;
    for (std::uint32_t k = 0; k < RBPatchMatrix::kEntries; ++k)
        out.push_back(matrix.channelNumberAtIndex(k));
    return out;
}

// Builds the expected identity, where entry k holds k, then overwrites the listed (index, value)
// pairs; e.g. {{0, 3}, {1, 2}} gives 3, 2, 2, 3, 4, and so on. Indices must lie below kEntries
// because out is indexed without a check.
std::vector<std::int32_t> identityWith(std::initializer_list<std::pair<int, int>> changes) {
    std::vector<std::int32_t> out;
    for (std::int32_t k = 0; k < std::int32_t(RBPatchMatrix::kEntries); ++k)
        out.push_back(k);
    for (const auto& [index, value] : changes)
        out[std::size_t(index)] = value;
    return out;
}

// Counts didChangePatching calls so a test can check how many notifications one or several edits
// produce.
class CountingDelegate : public RBPatchMatrixDelegate {
public:
    void didChangePatching() override { ++changes; }
    int changes = 0;
};

// The saved array holds all 256 entries although only two channel names are given, so its length
// does not follow the number of names.
TEST(RBPatchMatrix, ANewMatrixIsTheIdentityAndSavesAll256Entries) {
    const RBPatchMatrix matrix({"In 1", "In 2"});
    EXPECT_EQ(entries(matrix), identityWith({}));
    const QVariantList saved =
        matrix.dictionaryRepresentation().value(QStringLiteral("Patching.Array")).toList();
    ASSERT_EQ(saved.size(), 256);
    EXPECT_EQ(saved.front().toInt(), 0);
    EXPECT_EQ(saved.back().toInt(), 255);
    EXPECT_EQ(matrix.channelNames(), QStringList({"In 1", "In 2"}));
}

// A saved array is applied entry by entry: short ones change only their entries, long ones
// stop at 256, and values no recorder could use become silence instead of an index past the
// engine's channels.
TEST(RBPatchMatrix, RestoringAppliesTheSavedEntriesInOrder) {
    // The first 256 values run from 255 down to 0 and the 44 extra values are 7; the expected
    // result is only the reversed 256, so the extras must be dropped.
    QVariantList longArray;
    for (int k = 0; k < 300; ++k)
        longArray << (k < 256 ? 255 - k : 7);
    std::vector<std::int32_t> reversed;
    for (int k = 0; k < 256; ++k)
        reversed.push_back(255 - k);
    struct Case {
        const char* what;
        QVariant saved;
        std::vector<std::int32_t> expected;
    };
    // In the fourth case -1, 256 and -5 all become -1 while 255, the last valid channel, stays. A
    // non-numeric entry leaves its slot at identity, but the number after it still lands at index
    // 1. A string in place of a list changes nothing.
    const Case cases[] = {
        {"short array", QVariantList{3, 2}, identityWith({{0, 3}, {1, 2}})},
        {"longer than 256", longArray, reversed},
        {"missing key", QVariant(), identityWith({})},
        {"none and out of range", QVariantList{-1, 256, -5, 255},
         identityWith({{0, -1}, {1, -1}, {2, -1}, {3, 255}})},
        {"not a number", QVariantList{QStringLiteral("left"), 9}, identityWith({{1, 9}})},
        {"not an array", QStringLiteral("3,2"), identityWith({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap dictionary;
        // Without a valid value the key is left out entirely, which exercises the missing-key path
        // rather than an empty list.
        if (c.saved.isValid())
            dictionary.insert(QStringLiteral("Patching.Array"), c.saved);
        const RBPatchMatrix matrix({"a"}, dictionary);
        EXPECT_EQ(entries(matrix), c.expected);
        // What it saves restores to the same entries.
        const RBPatchMatrix again({"a"}, matrix.dictionaryRepresentation());
        EXPECT_EQ(entries(again), c.expected);
    }
}

TEST(RBPatchMatrix, OutOfRangeIndicesAnswerNoneAndChangesReachTheDelegate) {
    RBPatchMatrix matrix({"a", "b"});
    // Both 256 and the largest uint32 fall past the entries and read as -1, as does the patch item
    // at 256 below.
    EXPECT_EQ(matrix.channelNumberAtIndex(256), -1);
    EXPECT_EQ(matrix.channelNumberAtIndex(0xFFFFFFFF), -1);
    EXPECT_EQ(matrix.patchItemAtIndex(256), nullptr);

    CountingDelegate delegate;
    matrix.setDelegate(&delegate);
    // Each setChannelNumber on a patch item reaches the matrix's delegate, so these two edits
    // count as two changes.
    matrix.patchItemAtIndex(4)->setChannelNumber(1);
    matrix.patchItemAtIndex(0)->setChannelNumber(-1);
    EXPECT_EQ(delegate.changes, 2);
    // channelMap(5) returns the first five entries after the edits: entry 0 is now -1, entry 4 is
    // 1, and entries 1 to 3 keep their identity values.
    EXPECT_EQ(matrix.channelMap(5), (std::vector<std::int32_t>{-1, 1, 2, 3, 1}));
    // Asking for more entries than exist is capped at 256 values.
    EXPECT_EQ(matrix.channelMap(400).size(), 256u);
}

// Labels come from the device as it is now; without a source, from the names it was made with.
TEST(RBPatchMatrix, ChannelNamesComeFromTheCurrentDevice) {
    const RBPatchMatrix copied({"Left", "Right"});
    EXPECT_EQ(copied.channelNameAtIndex(1), QStringLiteral("Right"));
    // An index past the names given yields an empty string rather than failing.
    EXPECT_EQ(copied.channelNameAtIndex(2), QString());
    // With a name function the label is computed from the index on each request, so entry 1 reads
    // "Mic 2" instead of "Right", while the list of names keeps two items.
    const RBPatchMatrix live({"Left", "Right"},
                             [](std::uint32_t i) { return QStringLiteral("Mic %1").arg(i + 1); });
    EXPECT_EQ(live.channelNameAtIndex(1), QStringLiteral("Mic 2"));
    EXPECT_EQ(live.channelNames().size(), 2);
}

} // namespace

// The recorder's patch of a session whose device is awaited: the player's two channels and card
// channels 3–8 (beyond the stand-in's) wait with the card. They record silence meanwhile, are
// saved with their numbers and sources as they were (also in a decimal-comma locale), and take
// their sources when the card is there; one the card lacks is gone then.
TEST(RBPatchMatrix, EntriesWaitingForADeviceKeepTheirSourcesAndTakeThemWhenItComes) {
    using Source = RBPatchMatrix::Source;
    const QString player = QStringLiteral("KOAuxFilePlayerWrapper");
    // Eight entries: the player's channels 0 and 1, then device channels 2 to 7.
    const std::vector<Source> patched = {{player, 0},
                                         {player, 1},
                                         {QStringLiteral("Device"), 2},
                                         {QStringLiteral("Device"), 3},
                                         {QStringLiteral("Device"), 4},
                                         {QStringLiteral("Device"), 5},
                                         {QStringLiteral("Device"), 6},
                                         {QStringLiteral("Device"), 7}};
    // On the card: 8 channels, the player behind them.
    const auto onTheCard = [&](const Source& source) -> std::optional<std::uint32_t> {
        // On the full card the player's channels follow the card's eight, so player channel 1 maps
        // to 9; card channels 8 and above are absent.
        if (source.kind == player)
            return 8 + source.channel;
        return source.channel < 8 ? std::optional(source.channel) : std::nullopt;
    };
    QVariantList array;
    QVariantList sources;
    // Writes the saved form as the card numbers it: the array holds 8, 9, 2, 3, 4, 5, 6, 7, and
    // the sources hold each entry's kind and channel.
    for (const Source& source : patched) {
        array << qint64(*onTheCard(source));
        sources << QVariantMap{{"Kind", source.kind}, {"Channel", qint64(source.channel)}};
    }
    const QVariantMap saved{{"Patching.Array", array}, {"Patching.Sources", sources}};

    // Runs in the C locale and in a decimal-comma locale, skipping any locale the system lacks, so
    // saving and reading must not depend on number formatting.
    for (const char* name : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(name);
        koru::test::ScopedLocale locale(name);
        if (!locale.active())
            continue;
        // The stand-in has two channels and no player.
        const auto onTheStandIn = [](const Source& source) -> std::optional<std::uint32_t> {
            // Only device channels 0 and 1 resolve here, so none of the eight saved sources is
            // available.
            if (source.kind == QStringLiteral("Device") && source.channel < 2)
                return source.channel;
            return std::nullopt;
        };
        std::vector<Source> kept;
        // Each unavailable source is stored and answered with a ticket equal to its position in
        // kept, so ticket k is the k-th awaited source. The assert below checks that the matrix
        // asks in entry order.
        const auto await = [&kept](const Source& source) -> std::optional<std::uint32_t> {
            kept.push_back(source);
            return std::uint32_t(kept.size() - 1);
        };
        RBPatchMatrix waiting({"In 1", "In 2"}, saved, {}, onTheStandIn, await);
        ASSERT_EQ(kept, patched);
        for (std::uint32_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(waiting.sourceGoneAtIndex(k)) << k;
            EXPECT_TRUE(waiting.sourceAwaitedAtIndex(k)) << k;
        }
        // While awaited, each of the eight entries maps to kRemovedChannel; entry 8, saved without
        // a source, is not gone.
        EXPECT_EQ(waiting.channelMap(8),
                  std::vector<std::int32_t>(8, RBPatchMatrix::kRemovedChannel));
        EXPECT_FALSE(waiting.sourceGoneAtIndex(8));

        // Written and read back, quitting meanwhile: the numbers and sources as they came.
        const auto describe = [](std::uint32_t channel) -> std::optional<Source> {
            return Source{QStringLiteral("Device"), channel};
        };
        const auto awaited = [&kept](std::uint32_t ticket) -> std::optional<Source> {
            return ticket < kept.size() ? std::optional(kept[ticket]) : std::nullopt;
        };
        const QString path = QDir(koru::test::testRoot()).filePath("waiting-patch.plist");
        ASSERT_TRUE(koru::platform::PropertyList::write(
            path, waiting.dictionaryRepresentation(describe, awaited),
            koru::platform::PlistFormat::Xml));
        const auto read = koru::platform::PropertyList::read(path);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        const QVariantMap written = read.value.toMap();
        // The written array also carries the untouched entries after the first eight, so only the
        // first eight are compared.
        EXPECT_EQ(written.value("Patching.Array").toList().mid(0, 8), array);
        EXPECT_EQ(written.value("Patching.Sources").toList().mid(0, 8), sources);
        // Reopened with the card's resolver, each entry comes back as the card number of its
        // source.
        const RBPatchMatrix reopened({"In 1", "In 2"}, written, {}, onTheCard);
        for (std::uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(reopened.channelNumberAtIndex(k), std::int32_t(*onTheCard(patched[k])));

        // The card comes in this run; it lacks the player's second channel.
        CountingDelegate delegate;
        waiting.setDelegate(&delegate);
        // Ticket 1, the player's second channel, answers with the choice {0, true, false}, which
        // the test expects to leave that entry removed; every other ticket resolves to its card
        // number.
        waiting.resolveAwaited([&](std::uint32_t ticket) {
            if (ticket == 1)
                return KOChannelChoice::Value{0, true, false};
            return KOChannelChoice::Value{*onTheCard(kept.at(ticket)), false, false};
        });
        // Resolving all eight tickets notifies the delegate once, not once per entry.
        EXPECT_EQ(delegate.changes, 1);
        std::vector<std::int32_t> expected;
        for (std::uint32_t k = 0; k < 8; ++k)
            expected.push_back(k == 1 ? RBPatchMatrix::kRemovedChannel
                                      : std::int32_t(*onTheCard(patched[k])));
        EXPECT_EQ(waiting.channelMap(8), expected);
        EXPECT_FALSE(waiting.sourceAwaitedAtIndex(0));
        EXPECT_TRUE(waiting.sourceGoneAtIndex(1));
        // The entry whose source never came is saved with the kind "Removed".
        EXPECT_EQ(waiting.dictionaryRepresentation(describe, awaited)
                      .value("Patching.Sources")
                      .toList()
                      .at(1)
                      .toMap()
                      .value("Kind"),
                  QVariant(QStringLiteral("Removed")));
    }
}
