/*
 * Writes mono float samples as a 24-bit big-endian AIFF file. The whole file is built in memory,
 * header chunks first, then handed to AtomicFileWriter in one write. The size check comes before
 * anything is built, so every 32-bit size field fits.
 */
#include "AIFFWriter.h"

#include "platform/audiofile/AiffExtended.h"
#include "platform/files/AtomicFileWriter.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace koru::platform {

namespace {

void appendU16(QByteArray& out, std::uint16_t value) {
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

void appendU32(QByteArray& out, std::uint32_t value) {
    appendU16(out, std::uint16_t(value >> 16));
    appendU16(out, std::uint16_t(value & 0xFFFF));
}

// Maps [-1, 1] onto the signed 24-bit range: 0.5 gives 4194304, 1.0 gives 8388608 and is clamped
// to 8388607, and -1.0 gives -8388608; NaN becomes silence.
std::int32_t toInt24(float sample) {
    if (std::isnan(sample))
        return 0;
    const double scaled = std::nearbyint(double(sample) * 8388608.0);
    return std::int32_t(std::clamp(scaled, -8388608.0, 8388607.0));
}

bool fail(QString* error, const QString& reason) {
    if (error)
        *error = reason;
    return false;
}

} // namespace

bool writeMonoAIFF24(const QString& path, const float* samples, std::size_t count,
                     double sampleRate, QString* error) {
    constexpr std::size_t kBytesPerFrame = 3;
    // Keeps the FORM size, which is the sound bytes plus fewer than 64 bytes of header, within 32
    // bits.
    if (count > (std::numeric_limits<std::uint32_t>::max() - 64) / kBytesPerFrame)
        return fail(error, QStringLiteral("too many samples for an AIFF file"));
    const auto soundBytes = std::uint32_t(count * kBytesPerFrame);
    // Example: 5 samples give 15 sound bytes, pad 1, SSND size 23 and FORM size 4+8+18+8+23+1 =
    // 62, which is the 70-byte file less its first 8 bytes.
    const std::uint32_t pad = soundBytes % 2; // chunks have even sizes
    const std::uint32_t commSize = 18;
    const std::uint32_t ssndSize = 8 + soundBytes;

    QByteArray file;
    file.reserve(qsizetype(12 + 8 + commSize + 8 + ssndSize + pad));
    file.append("FORM");
    appendU32(file, 4 + 8 + commSize + 8 + ssndSize + pad);
    file.append("AIFF");
    file.append("COMM");
    appendU32(file, commSize);
    appendU16(file, 1); // channels
    appendU32(file, std::uint32_t(count));
    appendU16(file, 24); // bits per sample
    const auto rate = aiffExtended(sampleRate);
    file.append(reinterpret_cast<const char*>(rate.data()), qsizetype(rate.size()));
    file.append("SSND");
    appendU32(file, ssndSize);
    appendU32(file, 0); // offset
    appendU32(file, 0); // block size
    for (std::size_t i = 0; i < count; ++i) {
        // A negative value keeps its two's-complement bits in the low three bytes, so -1 is
        // written as FF FF FF.
        const auto value = std::uint32_t(toInt24(samples[i]));
        file.append(char((value >> 16) & 0xFF));
        file.append(char((value >> 8) & 0xFF));
        file.append(char(value & 0xFF));
    }
    if (pad)
        file.append('\0');

    // QSaveFile alone notices a full disk only when it flushes at the rename, unreported for a
    // file smaller than its buffer: a truncated file would replace the old one.
    AtomicFileWriter out(path);
    QString reason;
    // Open, write and commit run in that order and stop at the first failure, whose reason is
    // passed out.
    if (!out.open(&reason) || !out.write(file, &reason) || !out.commit(&reason))
        return fail(error, reason);
    return true;
}

} // namespace koru::platform
