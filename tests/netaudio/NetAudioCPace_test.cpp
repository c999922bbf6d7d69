/*
 * Checks the CPace helpers against fixed vectors: the length prefix and prefix-free concatenation,
 * the generator derived from password, channel identifier and session id, scalar multiplication
 * with verification, and the intermediate key. It also checks that invalid shares are refused. The
 * hex, fixed and text helpers turn the vectors' hex and C strings into the byte types these calls
 * take.
 */
#include "netaudio/NetAudioAuth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

using namespace koru::netaudio;

namespace {

// Reads two hex digits at a time. An odd trailing digit is dropped, since the loop needs i + 1 <
// size, and std::stoi throws on anything that is not hex.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// A wrong length fails the test but does not stop it. At most N bytes are copied, and a short
// input leaves the rest of the array zero.
template <std::size_t N> std::array<std::uint8_t, N> fixed(std::string_view text) {
    const Bytes b = hex(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

// Covers the string's bytes without its terminating NUL.
ByteView text(const char* s) {
    return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

// The published test vectors for CPace on ristretto255 with SHA-512 (initiator-responder), as
// the description's latest revision gives them.
struct Vectors {
    Bytes prs = hex("50617373776f7264"); // "Password"
    Bytes ci = hex("0b415f696e69746961746f720b425f726573706f6e646572");
    Bytes sid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
    Bytes generatorString = hex("11435061636552697374726574746f3235350850617373776f726464"
                                "00000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000180b415f696e69746961746f"
                                "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
                                "2c57");
    Element g = fixed<32>("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");
    Scalar ya = fixed<32>("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    Element Ya = fixed<32>("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
    Scalar yb = fixed<32>("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
    Element Yb = fixed<32>("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");
    // transcript_ir(Ya, ADa, Yb, ADb), in its two halves
    Bytes msgA = hex("20d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b915703414461");
    Bytes msgB = hex("203ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f725803414462");
    Element K = fixed<32>("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
    // The intermediate key is 64 bytes, where the elements and scalars above are 32.
    IntermediateKey isk =
        fixed<64>("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
                  "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447");
};

TEST(NetAudioCPace, StringEncodingsMatchThePublishedVectors) {
    // The length is written seven bits per byte, and a set high bit means another byte follows. So
    // 127 fits in the single byte 0x7F, while 128 becomes 0x80 (low seven bits 0, more to come)
    // followed by 0x01 (128 >> 7). An empty input gives the single byte 00.
    EXPECT_EQ(cpace::prependLen({}), hex("00"));
    EXPECT_EQ(cpace::prependLen(text("1234")), hex("0431323334"));
    Bytes range(128);
    for (std::size_t i = 0; i < range.size(); ++i)
        range[i] = std::uint8_t(i);
    const Bytes short127 = cpace::prependLen(ByteView(range).first(127));
    EXPECT_EQ(short127.size(), 128u);
    EXPECT_EQ(short127[0], 0x7F);
    const Bytes long128 = cpace::prependLen(range);
    ASSERT_EQ(long128.size(), 130u);
    EXPECT_EQ(long128[0], 0x80);
    EXPECT_EQ(long128[1], 0x01);
    // Each piece is prefixed with its own length: 04 and four bytes, 01 and one byte, a bare 00
    // for the empty piece, then 04 and four bytes.
    EXPECT_EQ(cpace::prefixFreeCat({text("1234"), text("5"), {}, text("6789")}),
              hex("04313233340135000436373839"));
}

// Every step from the password to the shared key, against the vectors; the scalars are the
// vectors' own, so each intermediate value must come out exactly.
TEST(NetAudioCPace, TheExchangeMatchesThePublishedVectors) {
    // The scalars come from the vectors rather than a random source, so every value derived from
    // them is deterministic.
    const Vectors v;
    EXPECT_EQ(cpace::generatorString(text(cpace::kDsi), v.prs, v.ci, v.sid), v.generatorString);
    const auto g = cpace::calculateGenerator(v.prs, v.ci, v.sid);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, v.g);
    EXPECT_EQ(cpace::scalarMultVfy(v.ya, *g), v.Ya);
    EXPECT_EQ(cpace::scalarMultVfy(v.yb, *g), v.Yb);
    EXPECT_EQ(cpace::prefixFreeCat({v.Ya, text("ADa")}), v.msgA);
    EXPECT_EQ(cpace::prefixFreeCat({v.Yb, text("ADb")}), v.msgB);
    // Each side multiplies its own scalar by the other's share, and both must reach the same K.
    EXPECT_EQ(cpace::scalarMultVfy(v.ya, v.Yb), v.K);
    EXPECT_EQ(cpace::scalarMultVfy(v.yb, v.Ya), v.K);
    // The key binds the session id and K to both transcript halves, in initiator-then-responder
    // order.
    EXPECT_EQ(cpace::intermediateKey(v.sid, v.K, v.msgA, v.msgB), v.isk);
}

// Shares that are the neutral element or no group element at all end the exchange: nothing
// derived from them is used.
TEST(NetAudioCPace, InvalidPointsAreRefused) {
    const Scalar s = fixed<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    const Element valid =
        fixed<32>("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
    EXPECT_EQ(cpace::scalarMultVfy(s, valid),
              fixed<32>("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e"));
    // This differs from valid only in its first byte, and that is enough to make it decode to no
    // group element.
    const Element notAnElement =
        fixed<32>("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
    const Element neutral{};
    // Refusal shows as an empty result, so no element is produced to derive a key from.
    EXPECT_FALSE(cpace::scalarMultVfy(s, notAnElement));
    EXPECT_FALSE(cpace::scalarMultVfy(s, neutral));
}

} // namespace
