#pragma once

// Takes as the recorder leaves them when it is killed part-way, and the chunks another program
// may add to a file (header-only: every test program links the platform library).

#include "platform/audiofile/AsyncAudioFileWriter.h"
#include "platform/audiofile/AudioFileReader.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace koru::test {

// Channel c of frame i: (c + 1) × 1024 + (i mod 1024) in 16-bit steps, exact in every PCM
// format the recorder writes from 16 bits up; no four bytes of it make a chunk's name.
inline float takeSample(std::int64_t frame, int channel) {
    return float((channel + 1) * 1024 + (frame % 1024)) / 32768.0f;
}

// A take's file as it stood when the recorder was killed after `frames` (every frame on disk,
// the header as last updated) and as the recorder finishes it. Channel c of frame i holds
// takeSample(i, c). The file at `path` is left finished.
struct TakeImages {
    QByteArray cut;
    QByteArray finished;
};

inline QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool putFileBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path); // written over in place: the file keeps its identity
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

inline TakeImages recordTakeImages(const QString& path, const platform::PcmFileSpec& spec,
                                   std::int64_t frames) {
    TakeImages images;
    auto sink = platform::openPcmFileSink(path.toStdString(), spec);
    std::vector<float> samples(std::size_t(frames) * spec.channels);
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < spec.channels; ++c)
            samples[std::size_t(i) * spec.channels + c] = takeSample(i, int(c));
    constexpr std::int64_t kBlock = 4096; // as the writer thread hands them on
    for (std::int64_t done = 0; done < frames; done += kBlock) {
        const std::int64_t n = std::min(kBlock, frames - done);
        if (!sink->write(samples.data() + done * spec.channels, std::uint64_t(n)))
            return {};
    }
    images.cut = fileBytes(path);
    if (!sink->finish())
        return {};
    images.finished = fileBytes(path);
    return images;
}

// A chunk as RIFF (little-endian length) or IFF (big-endian) frame it, with the pad byte after
// an odd length, or as CAF does (a 64-bit length, no pad).
enum class ChunkKind { Riff, Iff, Caf };
inline QByteArray chunkBytes(ChunkKind kind, const char* name, const QByteArray& payload) {
    QByteArray out(name, 4);
    const auto length = std::uint64_t(payload.size());
    const int width = kind == ChunkKind::Caf ? 8 : 4;
    for (int i = 0; i < width; ++i) {
        const int shift = kind == ChunkKind::Riff ? 8 * i : 8 * (width - 1 - i);
        out.append(char((length >> shift) & 0xff));
    }
    out.append(payload);
    if (kind != ChunkKind::Caf && payload.size() % 2 != 0)
        out.append('\0');
    return out;
}

// Frames read back from `path` that do not hold takeSample(), or -1 when the file does not read;
// `*frames` gets how many were read.
inline std::int64_t framesNotTakeSamples(const QString& path, std::int64_t* frames) {
    *frames = 0;
    try {
        auto reader = platform::AudioFileReader::open(path.toStdString());
        const int channels = reader->channels();
        std::vector<float> chunk(4096 * std::size_t(channels));
        std::int64_t wrong = 0;
        for (std::int64_t got; (got = reader->read(chunk.data(), 4096)) > 0;) {
            for (std::int64_t i = 0; i < got; ++i, ++*frames)
                for (int c = 0; c < channels; ++c)
                    wrong += chunk[std::size_t(i * channels + c)] != takeSample(*frames, c);
        }
        return wrong;
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace koru::test
