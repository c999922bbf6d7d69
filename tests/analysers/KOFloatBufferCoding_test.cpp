/*
 * Tests how KOFloatBufferCoding writes float buffers into a keyed archive and reads them back.
 * Each test hands a Writer to roundTrip, which turns it into real archive bytes through
 * CodecHolder. roundTrip then unarchives those bytes and returns the decoder that the registered
 * factory was given, so the decode calls work on what actually came off the bytes. The cases cover
 * exact values and the decibel flag under two locales, the stored byte layout, damaged entries
 * that restore as zeros with one log line, the three-buffer transfer result, and the overload that
 * returns a plain array with a length.
 */
#include "analysers/KOFloatBufferCoding.h"

#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferResults.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

using Writer = std::function<void(KeyedArchiver&)>;

// Whatever a test writes with the codec, stored as a real archive (a binary property list).
class CodecHolder : public koru::platform::Archivable {
public:
    // roundTrip registers its factory under this name, and the archive records the name, so
    // unarchiving the bytes calls that factory.
    static constexpr const char* kClassName = "KOFloatBufferCodingTestHolder";
    // The default, empty Writer is what the registered factory builds while decoding; that copy
    // never encodes anything.
    explicit CodecHolder(Writer write = {}) : mWrite(std::move(write)) {}
    QString archiveClassName() const override { return QString::fromLatin1(kClassName); }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        // With no Writer the archive holds only what KeyedArchiver adds by itself.
        if (mWrite)
            mWrite(coder);
    }

private:
    Writer mWrite;
};

// The decoder an object sees when the archive written by `write` is read back from its bytes.
KeyedUnarchiver roundTrip(const Writer& write) {
    // The factory lambda is stateless, so it reports the decoder it was handed through this
    // static; the caller then reads the same keys the object saw during unarchiving.
    static std::optional<KeyedUnarchiver> seen;
    // The static initialiser runs once per process, so every test shares the one registration.
    static const bool registered = [] {
        KeyedUnarchiver::registerClass(QString::fromLatin1(CodecHolder::kClassName),
                                       [](KeyedUnarchiver& coder) {
                                           seen = coder;
                                           return std::make_unique<CodecHolder>();
                                       });
        return true;
    }();
    (void)registered;
    // Cleared first so that a failed unarchive cannot hand back the decoder left over from an
    // earlier call.
    seen.reset();
    QString error;
    // These are EXPECT and not ASSERT because the function returns a value; on failure the test
    // goes on with an empty decoder.
    const QByteArray bytes = KeyedArchiver::archivedData(CodecHolder(write), &error);
    EXPECT_FALSE(bytes.isEmpty()) << error.toStdString();
    EXPECT_NE(KeyedUnarchiver::unarchive(bytes, &error), nullptr) << error.toStdString();
    // If the factory never ran, the caller gets a decoder over an empty map, where every key is
    // absent.
    return seen.value_or(KeyedUnarchiver(QVariantMap()));
}

// Copies exactly Length() floats starting at Data() into a vector, so buffers can be compared with
// EXPECT_EQ.
std::vector<float> valuesOf(const KOFloatBuffer& buffer) {
    return {buffer.Data(), buffer.Data() + buffer.Length()};
}

// Damaged cases build their entries by hand under this key, with its flag under the key plus "dc",
// which is the layout the encoder writes (see the "Kdc" check below).
const QString kKey = QStringLiteral("inst.fftsnapshot");

// One parameter set: a name for the test, the floats to encode and the decibel flag to store next
// to them.
struct BufferCase {
    const char* name;
    std::vector<float> values;
    bool decibel;
};

class FloatBufferRoundTrip : public ::testing::TestWithParam<BufferCase> {};

// Values come back bit for bit with their flag, also under a decimal-comma locale.
TEST_P(FloatBufferRoundTrip, KeepsValuesAndDecibelFlag) {
    const BufferCase& c = GetParam();
    // GTEST_SKIP ends the whole test, so when the German locale is missing the "C" pass has
    // already run.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        const KOFloatBuffer original(c.values.data(), std::uint32_t(c.values.size()), c.decibel);
        KeyedUnarchiver decoder = roundTrip([&](KeyedArchiver& coder) {
            KOFloatBufferCoding::encodeFloatBuffer(coder, original, kKey);
        });
        // The expected length equals the stored one, so this exercises the success path. The
        // damaged tests pass a length that does not match.
        const auto decoded =
            KOFloatBufferCoding::decodeFloatBufferForKey(decoder, kKey, original.Length());
        ASSERT_EQ(decoded->Length(), original.Length()) << locale;
        EXPECT_EQ(decoded->IsDecibel(), c.decibel) << locale;
        const std::vector<float> values = valuesOf(*decoded);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // NaN never compares equal, not even to itself, so NaN inputs are checked with isnan
            // and not by value.
            if (std::isnan(c.values[i]))
                EXPECT_TRUE(std::isnan(values[i])) << locale << " value " << i;
            else
                EXPECT_EQ(values[i], c.values[i]) << locale << " value " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, FloatBufferRoundTrip,
    ::testing::Values(
        BufferCase{"LinearSpectrum", {0.0f, 1e-11f, 0.8165f, 1.0f, 1.633f, 3.5e-39f}, false},
        BufferCase{"DecibelSpectrum", {-144.0f, -7.78f, 0.0f, 4.26f, -0.5f, -220.0f}, true},
        BufferCase{"SpecialValues",
                   {std::numeric_limits<float>::quiet_NaN(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                    -0.0f},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// One buffer encoded under "K": the data goes into that key and the flag into "Kdc", and the
// dictionary is read directly with no archive round trip.
TEST(KOFloatBufferCoding, StoresLittleEndianFloatsAndTheFlagBesideThem) {
    const float values[] = {1.0f, -2.0f};
    const KOFloatBuffer buffer(values, 2, true);
    KeyedArchiver coder;
    KOFloatBufferCoding::encodeFloatBuffer(coder, buffer, QStringLiteral("K"));
    EXPECT_EQ(coder.dictionary().value(QStringLiteral("K")).toByteArray(),
              QByteArray::fromHex("0000803f000000c0"));
    EXPECT_EQ(coder.dictionary().value(QStringLiteral("Kdc")), QVariant(true));
}

// A way of damaging the entry under kKey, applied to a fresh archive.
struct DamageCase {
    const char* name;
    Writer write;
};

class DamagedFloatBuffer : public ::testing::TestWithParam<DamageCase> {};

// Anything but exactly N floats restores N zeros with the flag clear and says so in the log,
// however the entry was damaged; reading never runs past the stored bytes.
TEST_P(DamagedFloatBuffer, BecomesSilenceOfTheModelsSizeWithALogLine) {
    // The length the caller asks for. Short stores 7 floats, Long stores 9 and Ragged stores 31
    // bytes, so none of them matches 8.
    constexpr std::uint32_t kLength = 8;
    koru::test::LogCapture log;
    KeyedUnarchiver decoder = roundTrip(GetParam().write);
    const auto decoded = KOFloatBufferCoding::decodeFloatBufferForKey(decoder, kKey, kLength);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->Length(), kLength);
    // The flag is cleared even in the cases that stored it as true.
    EXPECT_FALSE(decoded->IsDecibel());
    EXPECT_EQ(valuesOf(*decoded), std::vector<float>(kLength, 0.0f));
    // Exactly one log line names the key, whichever damage case ran.
    EXPECT_EQ(log.count(kKey.toStdString()), 1);
}

// count copies of value as raw bytes in host order, four bytes each, with no header.
QByteArray floats(int count, float value) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFloatBuffer,
    ::testing::Values(
        DamageCase{"Missing",
                   [](KeyedArchiver& c) { c.encodeBool(kKey + QStringLiteral("dc"), true); }},
        DamageCase{"Empty",
                   [](KeyedArchiver& c) {
                       c.encodeData(kKey, QByteArray());
                       c.encodeBool(kKey + QStringLiteral("dc"), true);
                   }},
        DamageCase{"NotData", [](KeyedArchiver& c) { c.encodeString(kKey, QStringLiteral("x")); }},
        DamageCase{"Ragged",
                   [](KeyedArchiver& c) { c.encodeData(kKey, floats(8, 1.0f).left(31)); }},
        DamageCase{"Short",
                   [](KeyedArchiver& c) {
                       c.encodeData(kKey, floats(7, 1.0f));
                       c.encodeBool(kKey + QStringLiteral("dc"), true);
                   }},
        DamageCase{"Long", [](KeyedArchiver& c) { c.encodeData(kKey, floats(9, 1.0f)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Four bins per buffer. Magnitude, phase and coherence go under the key plus "mag", "phi" and
// "coh", each with a "dc" flag.
TEST(KOFloatBufferCoding, TransferResultsTravelAsThreeBuffersAndADamagedOneIsSilenced) {
    KOTransferResults results(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Each buffer uses its own step per bin, so a swapped or shifted buffer would fail the
        // comparisons below.
        results.magnitude()->Data()[i] = 0.5f * float(i);
        results.phase()->Data()[i] = -0.25f * float(i);
        results.coherence()->Data()[i] = 0.125f * float(i);
    }
    results.phase()->SetDecibel(true);
    results.coherence()->SetDecibel(true);
    const QString key = QStringLiteral("transRes");

    KeyedUnarchiver whole = roundTrip([&](KeyedArchiver& coder) {
        KOFloatBufferCoding::encodeTransferResult(coder, results, key);
    });
    for (const char* suffix : {"mag", "magdc", "phi", "phidc", "coh", "cohdc"})
        EXPECT_TRUE(whole.containsKey(key + QLatin1String(suffix))) << suffix;
    const auto decoded = KOFloatBufferCoding::decodeTransferResultsForKey(whole, key, 4);
    ASSERT_TRUE(decoded->HasBuffers());
    EXPECT_EQ(valuesOf(*decoded->magnitude()), valuesOf(*results.magnitude()));
    EXPECT_EQ(valuesOf(*decoded->phase()), valuesOf(*results.phase()));
    EXPECT_EQ(valuesOf(*decoded->coherence()), valuesOf(*results.coherence()));
    EXPECT_FALSE(decoded->magnitude()->IsDecibel());
    EXPECT_TRUE(decoded->phase()->IsDecibel());

    // A phase of the wrong length is silenced alone; the other two keep their values.
    koru::test::LogCapture log;
    KeyedUnarchiver damaged = roundTrip([&](KeyedArchiver& coder) {
        KOFloatBufferCoding::encodeTransferResult(coder, results, key);
        // Writing the phase key a second time leaves three floats where four are expected, so only
        // that buffer is damaged.
        coder.encodeData(key + QStringLiteral("phi"), floats(3, 1.0f));
    });
    const auto repaired = KOFloatBufferCoding::decodeTransferResultsForKey(damaged, key, 4);
    ASSERT_TRUE(repaired->HasBuffers());
    EXPECT_EQ(valuesOf(*repaired->phase()), std::vector<float>(4, 0.0f));
    EXPECT_EQ(valuesOf(*repaired->coherence()), valuesOf(*results.coherence()));
    // The log line names the full key, the base key joined to its suffix.
    EXPECT_EQ(log.count("transResphi"), 1);
}

// This overload returns an array and reports its float count through the pointer. An absent or
// ragged entry gives nullptr and a count of 0, and a null count pointer throws.
TEST(KOFloatBufferCoding, PlainArrayHoldsWhatIsStoredOrNothing) {
    KeyedUnarchiver decoder = roundTrip([](KeyedArchiver& coder) {
        coder.encodeData(QStringLiteral("ir"), QByteArray::fromHex("0000803f000000c0"));
        // Five bytes cannot be split into whole four-byte floats.
        coder.encodeData(QStringLiteral("ragged"), QByteArray::fromHex("0000803f00"));
    });
    // The sentinel 99 shows that the call writes the count, not just leaves it alone.
    std::uint64_t length = 99;
    const auto values =
        KOFloatBufferCoding::decodeFloatBufferForKey(decoder, QStringLiteral("ir"), &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], -2.0f);

    for (const char* key : {"absent", "ragged"}) {
        length = 99;
        EXPECT_EQ(KOFloatBufferCoding::decodeFloatBufferForKey(decoder, QString::fromLatin1(key),
                                                               &length),
                  nullptr)
            << key;
        EXPECT_EQ(length, 0u) << key;
    }
    EXPECT_THROW(
        KOFloatBufferCoding::decodeFloatBufferForKey(decoder, QStringLiteral("ir"), nullptr),
        koru::platform::InternalInconsistencyException);
}

} // namespace
