/*
 * Converts two float channels to and from the byte layouts of the wire codecs, and maps the 18
 * named stream formats onto those codecs. encode writes interleaved left/right frames in
 * little-endian for the PCM and µ-law codecs. For IMA it writes 64-frame blocks in which each
 * channel carries a 4-byte header and 32 nibble bytes, and the ImaState passed in carries each
 * channel's predictor and step index from one call to the next. decode first checks that the byte
 * count is exactly what encodedBytes gives for the frame count, then reverses each layout.
 * Non-finite input becomes silence in both directions.
 */
#include "NetAudioCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace koru::netaudio {

namespace {

// Indexed by stream format number. Only indices 0, 1, 2, 5 and 6 have a codec of their own, and
// codecForFormat maps the rest onto a PCM codec.
constexpr const char* kFormatNames[kFormatCount] = {"PCM, Float 32 bit",
                                                    "PCM, Integer 24 bit",
                                                    "PCM, Integer 16 bit",
                                                    "Apple Lossless 24 bit",
                                                    "Apple Lossless 16 bit",
                                                    "uLaw",
                                                    "IMA-4",
                                                    "AAC, 128kbps",
                                                    "AAC, 96kbps",
                                                    "AAC, 80kbps",
                                                    "AAC, 64kbps",
                                                    "AAC, 48kbps",
                                                    "AAC, 40kbps",
                                                    "AAC, 32kbps",
                                                    "AAC Low Delay, 64kbps",
                                                    "AAC Low Delay, 48kbps",
                                                    "AAC Low Delay, 40kbps",
                                                    "AAC Low Delay, 32kbps"};

// The step table, indexed 0..88. Both encoder and decoder keep the index clamped to that range.
constexpr std::int16_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole 4-bit code. The adjustment is added to the step index, and the result is
// clamped to 0..88.
constexpr std::int32_t kImaIndexStep[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Rounds x · scale to the nearest integer and clamps it to the signed range of that width. Example
// with scale 32768: 0.5 gives 16384, 1.0 gives 32768 and clamps to 32767, and -1.0 gives -32768.
// NaN and infinities give 0.
std::int32_t toInt(float x, std::int32_t scale) {
    if (!std::isfinite(x))
        return 0;
    const double v = std::nearbyint(double(x) * scale);
    return std::int32_t(std::clamp(v, double(-scale), double(scale - 1)));
}

float finite(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

// One IMA step: updates the state and returns the reconstructed sample.
std::int32_t imaStep(std::int32_t& predictor, std::int32_t& index, std::uint8_t nibble) {
    // Rebuilds the difference as step/8 plus step, step/2 and step/4 for each magnitude bit set.
    // Example: step 16 and code 5 give 2 + 16 + 4 = 22, added because bit 8 is clear. The
    // predictor is then clamped to 16 bits.
    const std::int32_t step = kImaSteps[index];
    std::int32_t diff = step >> 3;
    if (nibble & 4)
        diff += step;
    if (nibble & 2)
        diff += step >> 1;
    if (nibble & 1)
        diff += step >> 2;
    predictor += (nibble & 8) ? -diff : diff;
    predictor = std::clamp(predictor, -32768, 32767);
    index = std::clamp(index + kImaIndexStep[nibble], 0, 88);
    return predictor;
}

// Quantises the gap between sample and predictor into a sign bit and three magnitude bits. It then
// calls imaStep so the predictor moves exactly as the decoder's will, which keeps encoder and
// decoder in step. Example: predictor 0, step 7, sample 10 gives code 6, and the predictor becomes
// 0 + 7 + 3 = 10.
std::uint8_t imaNibble(std::int32_t& predictor, std::int32_t& index, std::int32_t sample) {
    const std::int32_t step = kImaSteps[index];
    std::int32_t diff = sample - predictor;
    std::uint8_t nibble = 0;
    if (diff < 0) {
        nibble = 8;
        diff = -diff;
    }
    if (diff >= step) {
        nibble |= 4;
        diff -= step;
    }
    if (diff >= step >> 1) {
        nibble |= 2;
        diff -= step >> 1;
    }
    if (diff >= step >> 2)
        nibble |= 1;
    imaStep(predictor, index, nibble);
    return nibble;
}

} // namespace

const char* formatName(std::uint32_t index) {
    return index < kFormatCount ? kFormatNames[index] : nullptr;
}

bool isCarriedFormat(std::uint32_t index) {
    return std::find(std::begin(kCarriedFormats), std::end(kCarriedFormats), index) !=
           std::end(kCarriedFormats);
}

// Lossless 24-bit becomes Int24. The other lossless format, every AAC format, and any index
// outside the table fall to Int16.
WireCodec codecForFormat(std::uint32_t index) {
    switch (index) {
    case 0:
        return WireCodec::Float32;
    case 1:
    case 3:
        return WireCodec::Int24;
    case 5:
        return WireCodec::MuLaw;
    case 6:
        return WireCodec::Ima4;
    default:
        return WireCodec::Int16;
    }
}

// Checks a raw value read from the wire before it is cast to WireCodec.
bool isWireCodec(std::uint16_t value) {
    return value == 0 || value == 1 || value == 2 || value == 5 || value == 6;
}

// Sizes cover both channels: 8, 6, 4 or 2 bytes per frame. IMA counts whole 64-frame blocks only,
// so 100 frames gives one block of 72 bytes.
std::size_t encodedBytes(WireCodec codec, std::uint32_t frames) {
    switch (codec) {
    case WireCodec::Float32:
        return std::size_t(frames) * 8;
    case WireCodec::Int24:
        return std::size_t(frames) * 6;
    case WireCodec::Int16:
        return std::size_t(frames) * 4;
    case WireCodec::MuLaw:
        return std::size_t(frames) * 2;
    case WireCodec::Ima4:
        return std::size_t(frames / kImaBlockFrames) * kImaBlockBytes;
    }
    return 0;
}

// Sign and magnitude are handled apart. The magnitude is clipped to kClip and kBias is added, so
// it never falls below bit 7. The exponent is the highest set bit among bits 14..7, the mantissa
// the four bits below it, and the whole byte is inverted. Example: 0 encodes to 0xFF, and 1000
// gives exponent 3, mantissa 1 and byte 0xCE.
std::uint8_t muLawEncode(std::int16_t sample) {
    constexpr std::int32_t kBias = 0x84;
    constexpr std::int32_t kClip = 32635;
    std::int32_t s = sample;
    const std::uint8_t sign = s < 0 ? 0x80 : 0x00;
    if (s < 0)
        s = -s;
    s = std::min(s, kClip) + kBias;
    std::int32_t exponent = 7;
    for (std::int32_t mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    const std::int32_t mantissa = (s >> (exponent + 3)) & 0x0F;
    return std::uint8_t(~(sign | (exponent << 4) | mantissa));
}

// Reverses the encoder with the mantissa centred in its interval and the bias removed. Example:
// 0xCE gives ((1 << 3) + 132) << 3 − 132 = 988, and 0xFF gives 0.
std::int16_t muLawDecode(std::uint8_t code) {
    code = std::uint8_t(~code);
    const std::int32_t exponent = (code >> 4) & 0x07;
    const std::int32_t mantissa = code & 0x0F;
    std::int32_t s = ((mantissa << 3) + 0x84) << exponent;
    s -= 0x84;
    return std::int16_t((code & 0x80) ? -s : s);
}

// PCM and µ-law write left then right for each frame. The return value equals encodedBytes(codec,
// frames), so for IMA any frames past the last whole block are skipped.
std::size_t encode(WireCodec codec, const float* left, const float* right, std::uint32_t frames,
                   std::uint8_t* out, ImaState& ima) {
    const float* ch[2] = {left, right};
    std::uint8_t* p = out;
    switch (codec) {
    case WireCodec::Float32:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (const float* c : ch) {
                std::memcpy(p, &c[i], 4); // the wire is little-endian, as is every host we run on
                p += 4;
            }
        break;
    case WireCodec::Int24:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (const float* c : ch) {
                // For a negative value the cast keeps the two's-complement bits, so writing only
                // the low three bytes gives the 24-bit form.
                const std::uint32_t v = std::uint32_t(toInt(c[i], 1 << 23));
                *p++ = std::uint8_t(v);
                *p++ = std::uint8_t(v >> 8);
                *p++ = std::uint8_t(v >> 16);
            }
        break;
    case WireCodec::Int16:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (const float* c : ch) {
                const std::uint16_t v = std::uint16_t(toInt(c[i], 1 << 15));
                *p++ = std::uint8_t(v);
                *p++ = std::uint8_t(v >> 8);
            }
        break;
    case WireCodec::MuLaw:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (const float* c : ch)
                *p++ = muLawEncode(std::int16_t(toInt(c[i], 1 << 15)));
        break;
    // Within a block, all of the left channel's 36 bytes come before the right channel's. The
    // header holds the predictor and index as they stand before the block's first sample, and each
    // byte carries the earlier sample in its low nibble.
    case WireCodec::Ima4:
        for (std::uint32_t b = 0; b + kImaBlockFrames <= frames; b += kImaBlockFrames)
            for (int c = 0; c < 2; ++c) {
                std::int32_t& pred = ima.predictor[c];
                std::int32_t& idx = ima.index[c];
                const std::uint16_t header = std::uint16_t(std::int16_t(pred));
                *p++ = std::uint8_t(header);
                *p++ = std::uint8_t(header >> 8);
                *p++ = std::uint8_t(idx);
                *p++ = 0;
                for (std::uint32_t i = 0; i < kImaBlockFrames; i += 2) {
                    const std::uint8_t lo = imaNibble(pred, idx, toInt(ch[c][b + i], 1 << 15));
                    const std::uint8_t hi = imaNibble(pred, idx, toInt(ch[c][b + i + 1], 1 << 15));
                    *p++ = std::uint8_t(lo | (hi << 4));
                }
            }
        break;
    }
    return std::size_t(p - out);
}

// With IMA, the size check alone would let 100 frames pass against 72 bytes. The block loop would
// then read past `in` and write past `frames`, which is why the multiple-of-64 test follows.
bool decode(WireCodec codec, const std::uint8_t* in, std::size_t bytes, std::uint32_t frames,
            float* left, float* right) {
    if (!isWireCodec(std::uint16_t(codec)) || bytes != encodedBytes(codec, frames))
        return false;
    if (codec == WireCodec::Ima4 && frames % kImaBlockFrames != 0)
        return false;
    float* ch[2] = {left, right};
    const std::uint8_t* p = in;
    switch (codec) {
    case WireCodec::Float32:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (float* c : ch) {
                float v;
                std::memcpy(&v, p, 4);
                c[i] = finite(v); // a NaN would poison every averaging instrument downstream
                p += 4;
            }
        break;
    case WireCodec::Int24:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (float* c : ch) {
                // Sign-extends from 24 bits. Example: FF FF FF is 0xFFFFFF, which becomes −1.
                std::int32_t v = std::int32_t(p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16));
                if (v & 0x800000)
                    v -= 0x1000000;
                c[i] = float(v) / float(1 << 23);
                p += 3;
            }
        break;
    case WireCodec::Int16:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (float* c : ch) {
                // Dividing by 32768 maps −32768 to exactly −1.0 and 32767 to just under 1.0, the
                // inverse of toInt.
                c[i] = float(std::int16_t(p[0] | (p[1] << 8))) / 32768.0f;
                p += 2;
            }
        break;
    case WireCodec::MuLaw:
        for (std::uint32_t i = 0; i < frames; ++i)
            for (float* c : ch)
                c[i] = float(muLawDecode(*p++)) / 32768.0f;
        break;
    case WireCodec::Ima4:
        for (std::uint32_t b = 0; b < frames; b += kImaBlockFrames)
            for (float* c : ch) {
                // Each block restarts from its own header, so damage or a mismatch in one block
                // does not carry into the next.
                std::int32_t pred = std::int16_t(p[0] | (p[1] << 8));
                std::int32_t idx = std::min<std::int32_t>(p[2], 88); // untrusted: keep in table
                p += 4;
                for (std::uint32_t i = 0; i < kImaBlockFrames; i += 2) {
                    c[b + i] = float(imaStep(pred, idx, *p & 0x0F)) / 32768.0f;
                    c[b + i + 1] = float(imaStep(pred, idx, *p >> 4)) / 32768.0f;
                    ++p;
                }
            }
        break;
    }
    return true;
}

} // namespace koru::netaudio
