/*
 * Checks the stream resampler on its own and inside a receiving session. Equal rates must pass
 * samples through bit for bit. Converted tones are judged by fitting a 1000 Hz sine to the output:
 * the fitted amplitude must match the input level, and a small residual shows that no other pitch
 * or distortion crept in. Rates outside the converter's range are refused both by canConvert and
 * by configure. A ReceiverSession is then taken through a handshake with an in-process sender and
 * fed sealed audio, so the FIFO can be checked for converted frames at the play rate, for
 * untouched frames once the formats match, and for failure on an unplayable rate.
 */
#include "NetAudioTestSender.h"

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/StreamResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

using namespace koru::netaudio;

namespace {

// Amplitude of the best-fitting sine at `frequency` and the RMS of what the fit leaves over.
struct SineFit {
    double amplitude = 0.0;
    double residual = 0.0;
};

// Fits y[n] ≈ a·sin(wn) + b·cos(wn) over [from, to) and reports hypot(a, b) with the RMS of what
// is left over. Needs from < to within y: over a single sample the determinant below is zero.
SineFit fitSine(const std::vector<float>& y, std::size_t from, std::size_t to, double frequency,
                double rate) {
    // Radians per sample, for example 2π·1000/48000 ≈ 0.1309 for a 1000 Hz tone at 48 kHz.
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    // Least squares on sin and cos over a whole number of samples (not of periods): solve the
    // 2 × 2 normal equations.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double s = std::sin(w * double(n)), c = std::cos(w * double(n));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[n] * s;
        yc += y[n] * c;
    }
    // Cramer's rule on [[ss, sc], [sc, cc]]·[a, b] = [ys, yc].
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double err = 0;
    // A second pass is needed because the residual can only be taken once a and b are known.
    for (std::size_t n = from; n < to; ++n) {
        const double e = y[n] - (a * std::sin(w * double(n)) + b * std::cos(w * double(n)));
        err += e * e;
    }
    // A pure tone of any phase φ fits as a = A·cos φ and b = A·sin φ, so hypot gives back A and
    // the residual is near zero.
    return {std::hypot(a, b), std::sqrt(err / double(to - from))};
}

// Starts at phase zero on frame 0. A negative amplitude flips the wave, and the fit still reports
// its magnitude.
std::vector<float> sine(double frequency, double rate, std::size_t frames, float amplitude) {
    std::vector<float> out(frames);
    for (std::size_t n = 0; n < frames; ++n)
        out[n] = amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(n) / rate));
    return out;
}

// With equal rates, configure succeeds but converting() stays false, and process returns every
// frame unchanged through left() and right().
TEST(StreamResampler, EqualRatesPassStraightThrough) {
    StreamResampler resampler;
    ASSERT_TRUE(resampler.configure(48000.0, 48000.0));
    EXPECT_FALSE(resampler.converting());
    const std::vector<float> l = {0.1f, -0.2f, 0.3f}, r = {1.0f, 0.0f, -1.0f};
    ASSERT_EQ(resampler.process(l.data(), r.data(), 3), 3u);
    EXPECT_EQ(std::vector<float>(resampler.left(), resampler.left() + 3), l);
    EXPECT_EQ(std::vector<float>(resampler.right(), resampler.right() + 3), r);
}

// A tone keeps its pitch and level through the conversion, and the frame count follows the
// ratio, whatever size the blocks arrive in.
TEST(StreamResampler, ToneKeepsPitchLevelAndDuration) {
    struct Case {
        double from, to;
        std::uint32_t block;
    };
    // Covers conversion up and down, an exact 2:1 drop, an odd block size of 333, and a single
    // frame per call, so the converter's state must carry across calls.
    const Case cases[] = {{44100.0, 48000.0, 1024},
                          {48000.0, 44100.0, 64},
                          {96000.0, 48000.0, 4096},
                          {22050.0, 48000.0, 333},
                          {48000.0, 192000.0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " in " << c.block);
        StreamResampler resampler;
        ASSERT_TRUE(resampler.configure(c.from, c.to));
        EXPECT_TRUE(resampler.converting());
        // One second of input, so about c.to frames should come out.
        const std::size_t frames = std::size_t(c.from); // one second
        const auto l = sine(1000.0, c.from, frames, 0.5f);
        const auto r = sine(1000.0, c.from, frames, -0.25f);
        std::vector<float> outL, outR;
        for (std::size_t at = 0; at < frames; at += c.block) {
            // The last block holds only what is left, frames − at.
            const auto n = std::uint32_t(std::min<std::size_t>(c.block, frames - at));
            const std::uint32_t got = resampler.process(l.data() + at, r.data() + at, n);
            // left() and right() hold `got` frames after each process call and are copied out
            // before the next call.
            outL.insert(outL.end(), resampler.left(), resampler.left() + got);
            outR.insert(outR.end(), resampler.right(), resampler.right() + got);
        }
        // The converter holds back a short history, no more.
        EXPECT_NEAR(double(outL.size()), c.to, 300.0);
        EXPECT_LE(double(outL.size()), c.to + 1.0);
        // Leaves out the first quarter and the last 400 frames, so start-up and the held-back tail
        // stay outside the fit.
        const std::size_t from = outL.size() / 4, to = outL.size() - 400;
        const SineFit left = fitSine(outL, from, to, 1000.0, c.to);
        const SineFit right = fitSine(outR, from, to, 1000.0, c.to);
        EXPECT_NEAR(left.amplitude, 0.5, 0.005);
        // The right channel was made at −0.25 and is expected at 0.25, since the fit ignores sign
        // and phase.
        EXPECT_NEAR(right.amplitude, 0.25, 0.005);
        EXPECT_LT(left.residual, 2.0e-3) << "another pitch, or distortion";
        EXPECT_LT(right.residual, 2.0e-3);
    }
}

TEST(StreamResampler, RatesNoConverterTakesAreRefused) {
    struct Case {
        double from, to;
        bool ok;
    };
    // 1000 → 192000 is accepted, 384000 in either direction is refused, zero and NaN rates are
    // refused, and equal rates pass.
    const Case cases[] = {{1000.0, 192000.0, true},  {1000.0, 384000.0, false},
                          {384000.0, 1000.0, false}, {0.0, 48000.0, false},
                          {48000.0, NAN, false},     {44100.0, 44100.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // The static check and configure must agree on every case.
        EXPECT_EQ(StreamResampler::canConvert(c.from, c.to), c.ok);
        StreamResampler resampler;
        EXPECT_EQ(resampler.configure(c.from, c.to), c.ok);
    }
}

// ---- a receiving session that converts ---------------------------------------------------

Hello helloAt(double rate) {
    // A hello that needs no authentication and streams Float32 at format index 0, at the rate
    // given.
    Hello h;
    h.authRequired = false;
    h.format.rate = rate;
    h.format.formatIndex = 0;
    h.format.codec = WireCodec::Float32;
    h.name = "KORU Net Send Rate";
    return h;
}

// Encodes one stereo block as Float32 and wraps it as an audio message stamped with t. A fresh
// ImaState is used for each packet.
QByteArray audioAt(std::uint64_t t, const float* l, const float* r, std::uint16_t frames) {
    std::vector<std::uint8_t> wire(encodedBytes(WireCodec::Float32, frames));
    ImaState ima;
    encode(WireCodec::Float32, l, r, frames, wire.data(), ima);
    return makeAudio(t, frames, WireCodec::Float32, wire.data(), wire.size());
}

// Members are built in declaration order, so rate and fifo exist before the session that points at
// them and outlive it. The session reads the play rate through &rate, so storing to rate changes
// it under a running stream.
struct ConvertingSession {
    explicit ConvertingSession(double playRate) : rate(playRate) {}
    // The handshake with a sender at `streamRate`.
    ReceiverSession::State start(double streamRate) {
        // Replaces any earlier sender, then runs the handshake that brings the session to
        // Streaming.
        sender.emplace(helloAt(streamRate), "");
        return sender->handshake(session);
    }
    // Sealed as the sender seals it once the session streams.
    ReceiverSession::State feed(const QByteArray& wire) {
        // With no sender yet, the bytes go in unsealed; the first unplayable-rate case depends on
        // this.
        const QByteArray w = sender ? sender->seal(wire) : wire;
        return session.feed(reinterpret_cast<const std::uint8_t*>(w.constData()),
                            std::size_t(w.size()), reply);
    }
    std::vector<float> drain() {
        // Reads everything buffered and returns only the left channel. The tests feed the same
        // samples to both channels.
        std::vector<float> l(fifo.buffered()), r(l.size());
        float* ch[2] = {l.data(), r.data()};
        fifo.read(ch, std::uint32_t(l.size()));
        return l;
    }
    std::atomic<double> rate;
    // Holds 131072 frames, more than the ≈47927 frames that the 44.1 kHz second brings before it
    // is drained.
    koru::SpscFrameFifo fifo{1u << 17};
    ReceiverSession session{fifo, "", &rate};
    std::optional<koru::netaudio::test::InProcessSender> sender;
    QByteArray reply;
};

TEST(ReceiverSessionRate, StreamAtAnotherRateArrivesAtThePlayRate) {
    ConvertingSession s(48000.0);
    ASSERT_EQ(s.start(44100.0), ReceiverSession::State::Streaming);
    const auto tone = sine(1000.0, 44100.0, 44100, 0.5f);
    // Only whole blocks are sent: 44100 / 1024 gives 43 blocks (44032 frames), and the last 68
    // frames are dropped. Each timestamp is the frame offset.
    for (std::size_t at = 0; at + 1024 <= tone.size(); at += 1024)
        ASSERT_EQ(s.feed(audioAt(at, tone.data() + at, tone.data() + at, 1024)),
                  ReceiverSession::State::Streaming);
    const auto got = s.drain();
    // 43·1024·48000/44100 ≈ 47927 frames at the play rate.
    EXPECT_NEAR(double(got.size()), 43 * 1024 * 48000.0 / 44100.0, 300.0);
    const SineFit fit = fitSine(got, got.size() / 4, got.size() - 400, 1000.0, 48000.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
    EXPECT_LT(fit.residual, 2.0e-3);

    // The sender moves to the play rate: the new stream passes unchanged.
    StreamFormat same = helloAt(48000.0).format;
    ASSERT_EQ(s.feed(makeFormat(same)), ReceiverSession::State::Streaming);
    // The FIFO was drained just before this, so this checks that the format change itself writes
    // no frames.
    EXPECT_EQ(s.fifo.buffered(), 0u);
    const auto direct = sine(1000.0, 48000.0, 1024, 0.5f);
    s.feed(audioAt(0, direct.data(), direct.data(), 1024));
    // At equal rates the samples must come back exactly as sent, with no conversion.
    EXPECT_EQ(s.drain(), direct);
}

TEST(ReceiverSessionRate, UnplayableRatesEndTheSession) {
    {
        // A hello is fed raw at a rate that cannot be converted to a 384 kHz play rate. The
        // session fails with a reason and writes no reply.
        ConvertingSession s(384000.0);
        EXPECT_EQ(s.feed(makeHello(helloAt(1000.0))), ReceiverSession::State::Failed);
        EXPECT_NE(s.session.reason().find("cannot be played"), std::string::npos)
            << s.session.reason();
        EXPECT_TRUE(s.reply.isEmpty()) << "no answer to a stream we cannot play";
    }
    {
        ConvertingSession s(384000.0);
        ASSERT_EQ(s.start(48000.0), ReceiverSession::State::Streaming);
        // A format change to an unplayable rate in the middle of a stream also fails the session.
        EXPECT_EQ(s.feed(makeFormat(helloAt(1000.0).format)), ReceiverSession::State::Failed);
    }
    {
        // The play rate changes under a running stream to one it cannot be converted to.
        ConvertingSession s(48000.0);
        ASSERT_EQ(s.start(1000.0), ReceiverSession::State::Streaming);
        // The change reaches the session through the shared atomic. The next audio packet fails
        // the session and leaves nothing in the FIFO.
        s.rate.store(384000.0);
        const std::vector<float> block(64, 0.1f);
        EXPECT_EQ(s.feed(audioAt(0, block.data(), block.data(), 64)),
                  ReceiverSession::State::Failed);
        EXPECT_EQ(s.fifo.buffered(), 0u);
    }
}

} // namespace
