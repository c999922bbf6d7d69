/*
 * Checks AsyncAudioFileWriter from the first queued block to the finished file. Blocks of
 * non-interleaved floats are handed over with writeAsync, a writer thread passes them on to an
 * AudioFileSink, and close() finishes the file and reports whether the recording came through
 * whole. Files made by openPcmFileSink are checked in three ways: read back through
 * AudioFileReader, read back through libsndfile, and parsed as FORM chunks byte by byte.
 * ScriptedSink plays a disk that stalls or fails, to show that Overflow and SinkFailed stay once
 * raised and that the file is still finished. sampleFor gives values every format holds exactly,
 * so samples are compared with exact equality.
 */
#include "platform/audiofile/AsyncAudioFileWriter.h"
#include "platform/audiofile/AudioFileReader.h"
#include "platform/fourcc/FourCC.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

using koru::platform::AsyncAudioFileWriter;
using koru::platform::AudioFileReader;
using koru::platform::AudioFileSink;
using koru::platform::fourCC;
using koru::platform::PcmFileSpec;

namespace {

// Creates the writer directory under the shared test root on every call (mkpath also succeeds when
// it already exists). Every test writes there, and a rerun overwrites files of the same name.
std::string tempPath(const char* name) {
    QDir().mkpath(koru::test::testRoot() + "/writer");
    return (koru::test::testRoot() + "/writer/" + name).toStdString();
}

// Non-interleaved blocks as the engine delivers them.
struct Block {
    // Each channel gets its own vector of frames floats and one single-channel AudioBuffer
    // pointing at it, so list describes channels separate buffers. mDataByteSize is frames * 4
    // because every sample is a 4-byte float. The vectors must never be resized, because mData
    // holds raw pointers into them.
    explicit Block(std::uint32_t channels, std::uint32_t frames)
        : data(channels, std::vector<float>(frames)), buffers(channels) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            buffers[c].mNumberChannels = 1;
            buffers[c].mDataByteSize = frames * 4;
            buffers[c].mData = data[c].data();
        }
        list.mNumberBuffers = channels;
        list.mBuffers = buffers.data();
    }
    // Tests fill data[ch][i] in place, and the buffers see the new values because each mData
    // points into these vectors.
    std::vector<std::vector<float>> data;
    std::vector<AudioBuffer> buffers;
    // list.mBuffers points into buffers, so a copied Block's list would still point at the
    // original's buffers; each Block is used where it was built.
    AudioBufferList list;
};

// Exact at every depth from 8 bits up: multiples of 1/128 inside (−1, 1).
float sampleFor(std::uint64_t frame, std::uint32_t channel) {
    // The modulo yields 0..254, so values run from -127/128 to 127/128 and never reach ±1, and
    // they repeat every 255 frames. Example: frame 2, channel 1 gives (74 + 11) % 255 = 85, then
    // 85 - 127 = -42, and -42 / 128 = -0.328125.
    return float(int((frame * 37 + channel * 11) % 255) - 127) / 128.0f;
}

// Channels and rate are reported through the out-pointers before any audio is read. read returns a
// count of frames, so got * channels interleaved samples are kept on each pass. A result of zero
// or less ends the loop, whether it comes from the end of the file or from an error.
std::vector<float> readAll(const std::string& path, int* channels, double* rate) {
    auto reader = AudioFileReader::open(path);
    *channels = reader->channels();
    *rate = reader->sampleRate();
    std::vector<float> all;
    std::vector<float> chunk(4096 * std::size_t(reader->channels()));
    for (;;) {
        const std::int64_t got = reader->read(chunk.data(), 4096);
        if (got <= 0)
            break;
        all.insert(all.end(), chunk.begin(), chunk.begin() + got * reader->channels());
    }
    return all;
}

// One writable PCM form: the container as a four-character code, the bit depth, whether samples
// are floats, and the byte order. These are the first four fields of a PcmFileSpec.
struct FormatCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t bits;
    bool isFloat;
    bool bigEndian;
};

// Every PCM form the recorder offers, written through the ring and read back. Past the exact
// samples each file gets ±1.5: integer files must clip to full scale, never wrap round.
TEST(AsyncAudioFileWriter, PcmFormatsRoundTripExactlyAndIntegersClip) {
    const FormatCase cases[] = {
        {"wav-u8", fourCC("WAVE"), 8, false, false},
        {"wav-16", fourCC("WAVE"), 16, false, false},
        {"wav-24", fourCC("WAVE"), 24, false, false},
        {"wav-32", fourCC("WAVE"), 32, false, false},
        {"wav-f32", fourCC("WAVE"), 32, true, false},
        {"wav-f64", fourCC("WAVE"), 64, true, false},
        {"aiff-16", fourCC("AIFF"), 16, false, true},
        {"aiff-24", fourCC("AIFF"), 24, false, true},
        {"aifc-8", fourCC("AIFC"), 8, false, true},
        {"aifc-16", fourCC("AIFC"), 16, false, true},
        {"aifc-24", fourCC("AIFC"), 24, false, true},
        {"aifc-32", fourCC("AIFC"), 32, false, true},
        {"aifc-le16", fourCC("AIFC"), 16, false, false},
        {"aifc-f32", fourCC("AIFC"), 32, true, true},
        {"caf-be24", fourCC("caff"), 24, false, true},
        {"caf-le32", fourCC("caff"), 32, false, false},
        {"caf-f32", fourCC("caff"), 32, true, false},
    };
    // Every format runs under the C locale and under a German one whose decimal separator is a
    // comma. A locale that cannot be set is skipped rather than failed.
    const char* locales[] = {"C", "de_DE.UTF-8"};
    constexpr std::uint32_t kChannels = 3;
    constexpr std::uint32_t kFrames = 1000;
    for (const char* localeName : locales) {
        koru::test::ScopedLocale locale(localeName);
        if (!locale.active())
            continue;
        for (const FormatCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " under " + localeName);
            const std::string path = tempPath((std::string(c.name) + ".out").c_str());
            PcmFileSpec spec{c.type, c.bits, c.isFloat, c.bigEndian, kChannels, 48000.0};
            AsyncAudioFileWriter writer(koru::platform::openPcmFileSink(path, spec), kChannels,
                                        65536);
            Block block(kChannels, kFrames);
            std::uint64_t frame = 0;
            // Five blocks of 1000 frames hold frames 0..4999 in order. The one Block is refilled
            // right after each call, so the test relies on writeAsync having taken the samples by
            // the time it returns.
            for (int b = 0; b < 5; ++b) {
                for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                    for (std::uint32_t i = 0; i < kFrames; ++i)
                        block.data[ch][i] = sampleFor(frame + i, ch);
                ASSERT_EQ(writer.writeAsync(&block.list, nullptr, kFrames),
                          AsyncAudioFileWriter::Status::Ok);
                frame += kFrames;
            }
            // One frame at +1.5 and one at -1.5 on every channel, outside the range sampleFor
            // uses. They land at frames 5000 and 5001.
            Block loud(kChannels, 2);
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                loud.data[ch][0] = 1.5f;
                loud.data[ch][1] = -1.5f;
            }
            ASSERT_EQ(writer.writeAsync(&loud.list, nullptr, 2), AsyncAudioFileWriter::Status::Ok);
            ASSERT_TRUE(writer.close());
            // framesWritten is read after close(), by which point every queued frame should have
            // been counted: 5000 + 2.
            EXPECT_EQ(writer.framesWritten(), frame + 2);

            int channels = 0;
            double rate = 0;
            const std::vector<float> samples = readAll(path, &channels, &rate);
            ASSERT_EQ(channels, int(kChannels));
            EXPECT_EQ(rate, 48000.0);
            ASSERT_EQ(samples.size(), (frame + 2) * kChannels);
            for (std::uint64_t i = 0; i < frame; ++i)
                for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                    ASSERT_EQ(samples[i * kChannels + ch], sampleFor(i, ch))
                        << "frame " << i << " channel " << ch;
            // An integer file's largest code is 2^(bits-1)-1, read back scaled by 2^(1-bits). For
            // 8 bits that is 127/128 = 0.9921875, for 16 bits 32767/32768. The most negative code
            // reads back as exactly -1. Float files keep ±1.5 unclipped.
            const float top =
                c.isFloat
                    ? 1.5f
                    : float(std::ldexp(std::ldexp(1.0, int(c.bits) - 1) - 1, 1 - int(c.bits)));
            const float bottom = c.isFloat ? -1.5f : -1.0f;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                EXPECT_NEAR(samples[frame * kChannels + ch], top, 1e-6);
                EXPECT_NEAR(samples[(frame + 1) * kChannels + ch], bottom, 1e-6);
            }
        }
    }
}

// A file that cannot be opened yields an empty vector, so the callers' size checks fail cleanly
// instead of indexing nothing.
std::vector<unsigned char> fileBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return {all.begin(), all.end()};
}

// Reads size bytes, most significant first; bytes 00 00 01 02 give 258. bytes.at throws
// std::out_of_range when a field runs past the end.
std::uint32_t bigEndianAt(const std::vector<unsigned char>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes.at(at + std::size_t(i));
    return value;
}

// Takes four raw bytes with no bounds check; callers check the size first.
std::string tagAt(const std::vector<unsigned char>& bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data() + at), 4};
}

// The chunks of a FORM container by their tags: where each one's data starts and how long it is.
// Every size must add up to the file's length.
std::map<std::string, std::pair<std::size_t, std::uint32_t>>
formChunks(const std::vector<unsigned char>& bytes) {
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> chunks;
    EXPECT_GE(bytes.size(), 12u);
    EXPECT_EQ(tagAt(bytes, 0), "FORM");
    // The FORM size leaves out its own 8-byte tag and size field.
    EXPECT_EQ(bigEndianAt(bytes, 4, 4), bytes.size() - 8);
    // Chunks start after the 12-byte header of FORM tag, size and form type. Each chunk has an
    // 8-byte head (tag, then big-endian size), and an odd size is followed by one pad byte it does
    // not count. Example: a chunk of size 9 at offset 12 puts the next one at 12 + 8 + 9 + 1 = 30.
    // A repeated tag keeps only its last chunk.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = bigEndianAt(bytes, at + 4, 4);
        chunks[tagAt(bytes, at)] = {at + 8, size};
        at += 8 + size + (size % 2);
    }
    // The loop stops when fewer than 8 bytes remain, and this check demands that nothing is left
    // over.
    EXPECT_EQ(at, bytes.size()) << "chunk sizes do not add up to the file";
    return chunks;
}

// Big-endian integers in an AIFC file: the container says AIFC, its version and its compression
// "NONE", and the file reads back sample for sample through libsndfile and through our reader.
// An odd number of sample bytes is padded without being counted as audio.
TEST(AsyncAudioFileWriter, BigEndianIntegersGoIntoAnUncompressedAifcContainer) {
    struct Case {
        std::uint32_t bits;
        std::uint32_t channels;
        std::uint32_t frames;
        int subtype;
    };
    // 8 bits, mono and 1001 frames make 1001 sample bytes, an odd count, so SSND needs a pad byte.
    // libsndfile reports 8-bit AIFF integers as signed PCM_S8.
    for (const Case c : {Case{16, 2, 3000, SF_FORMAT_PCM_16}, Case{24, 3, 3000, SF_FORMAT_PCM_24},
                         Case{8, 1, 1001, SF_FORMAT_PCM_S8}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " ch");
        const std::string path =
            tempPath(("uncompressed-" + std::to_string(c.bits) + ".aifc").c_str());
        PcmFileSpec spec{fourCC("AIFC"), c.bits, false, true, c.channels, 44100.0};
        AsyncAudioFileWriter writer(koru::platform::openPcmFileSink(path, spec), c.channels, 65536);
        Block block(c.channels, c.frames);
        for (std::uint32_t ch = 0; ch < c.channels; ++ch)
            for (std::uint32_t i = 0; i < c.frames; ++i)
                block.data[ch][i] = sampleFor(i, ch);
        ASSERT_EQ(writer.writeAsync(&block.list, nullptr, c.frames),
                  AsyncAudioFileWriter::Status::Ok);
        ASSERT_TRUE(writer.close());

        const std::vector<unsigned char> bytes = fileBytes(path);
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(tagAt(bytes, 8), "AIFC");
        const auto chunks = formChunks(bytes);
        ASSERT_TRUE(chunks.count("FVER") && chunks.count("COMM") && chunks.count("SSND"));
        const auto [fver, fverSize] = chunks.at("FVER");
        EXPECT_EQ(fverSize, 4u);
        EXPECT_EQ(bigEndianAt(bytes, fver, 4), 0xA2805140u);
        const auto [comm, commSize] = chunks.at("COMM");
        // Offsets as read here: channels (2 bytes), frames (4), bits (2), then the sample rate up
        // to offset 18, where the compression tag begins. Its name follows as a length byte at 22
        // and text from 23. The size is 38 = 18 + 4 + 16, because the 1 + 14 bytes of "not
        // compressed" are padded to an even 16.
        EXPECT_EQ(commSize, 38u);
        EXPECT_EQ(bigEndianAt(bytes, comm, 2), c.channels);
        EXPECT_EQ(bigEndianAt(bytes, comm + 2, 4), c.frames);
        EXPECT_EQ(bigEndianAt(bytes, comm + 6, 2), c.bits);
        EXPECT_EQ(tagAt(bytes, comm + 18), "NONE");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[comm + 23]), bytes[comm + 22]),
                  "not compressed");
        const auto [ssnd, ssndSize] = chunks.at("SSND");
        // SSND data starts with 8 bytes of offset and block size, then the samples. For 24 bits, 3
        // channels and 3000 frames that is 8 + 27000 = 27008. In the 8-bit case the size is 1009,
        // which leaves out the pad byte formChunks skips.
        EXPECT_EQ(ssndSize, 8 + c.frames * c.channels * c.bits / 8);

        SF_INFO info{};
        // libsndfile reads the file on its own, so the container is checked by a reader that is
        // not ours.
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_AIFF | c.subtype);
        EXPECT_EQ(info.samplerate, 44100);
        ASSERT_EQ(info.channels, int(c.channels));
        ASSERT_EQ(info.frames, sf_count_t(c.frames));
        std::vector<float> fromLibsndfile(std::size_t(c.frames) * c.channels);
        EXPECT_EQ(sf_readf_float(file, fromLibsndfile.data(), c.frames), sf_count_t(c.frames));
        sf_close(file);
        int channels = 0;
        double rate = 0;
        const std::vector<float> fromReader = readAll(path, &channels, &rate);
        ASSERT_EQ(fromReader.size(), fromLibsndfile.size());
        for (std::uint32_t i = 0; i < c.frames; ++i)
            for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(fromLibsndfile[i * c.channels + ch], sampleFor(i, ch)) << "frame " << i;
                ASSERT_EQ(fromReader[i * c.channels + ch], sampleFor(i, ch)) << "frame " << i;
            }
    }
}

TEST(AsyncAudioFileWriter, RefusesTypesAndFormatsItCannotWrite) {
    // openPcmFileSink must throw std::runtime_error at open time for each spec, among them a
    // 12-bit depth, an m4af container and zero channels.
    const PcmFileSpec refused[] = {
        {fourCC("AIFF"), 32, true, true, 2, 48000.0},   // plain AIFF holds no floats
        {fourCC("AIFF"), 16, false, false, 2, 48000.0}, // nor little-endian samples
        {fourCC("WAVE"), 12, false, false, 2, 48000.0},
        {fourCC("m4af"), 16, false, false, 2, 48000.0},
        {fourCC("WAVE"), 16, false, false, 0, 48000.0},
    };
    for (const PcmFileSpec& spec : refused) {
        SCOPED_TRACE(koru::platform::fourCCToString(spec.fileType).toStdString() + " " +
                     std::to_string(spec.bitDepth));
        EXPECT_THROW(koru::platform::openPcmFileSink(tempPath("refused.out"), spec),
                     std::runtime_error);
    }
}

// Counts what reached it; can be held (a stalled disk) or fail after a number of frames.
class ScriptedSink : public AudioFileSink {
public:
    // While held is set, write spins, which plays a stalled disk. It then refuses any call that
    // would take the total past failAfter, counting none of that call's frames, so written never
    // exceeds failAfter. Example: with failAfter 3000 and 1024-frame calls, 1024 and 2048 pass,
    // and the third call fails because 3072 > 3000.
    bool write(const float*, std::uint64_t frames) override {
        while (held.load())
            std::this_thread::yield();
        if (written.load() + frames > failAfter) {
            if (throws)
                throw std::runtime_error("the encoder gave up");
            return false;
        }
        written += frames;
        return true;
    }
    bool finish() override {
        finished = true;
        return true;
    }
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> written{0};
    // With the largest value, the sink never fails.
    std::uint64_t failAfter = ~std::uint64_t(0);
    bool throws = false; // fail by an exception rather than an answer
    // finished is set on the writer thread and read by the test, hence atomic.
    std::atomic<bool> finished{false};
};

TEST(AsyncAudioFileWriter, StalledWriterOverflowsOnceAndKeepsWhatWasQueued) {
    auto owned = std::make_unique<ScriptedSink>();
    ScriptedSink* sink = owned.get();
    // Holding the sink before the writer exists blocks the writer thread on its first write, so
    // the queue fills.
    sink->held = true;
    AsyncAudioFileWriter writer(std::move(owned), 2, 4096);
    Block block(2, 1024);
    int accepted = 0;
    AsyncAudioFileWriter::Status status = AsyncAudioFileWriter::Status::Ok;
    while ((status = writer.writeAsync(&block.list, nullptr, 1024)) ==
           AsyncAudioFileWriter::Status::Ok)
        ++accepted;
    EXPECT_EQ(status, AsyncAudioFileWriter::Status::Overflow);
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 8); // the writer took at most one chunk before it stalled
    // Sticky: room after the stall does not resume a file with a hole in it.
    sink->held = false;
    // Once released, the writer drains everything accepted before the overflow. Reaching accepted
    // * 1024 shows none of the queued audio was dropped.
    ASSERT_TRUE(koru::test::spinUntil([&] { return writer.framesWritten() == accepted * 1024u; }));
    EXPECT_EQ(writer.writeAsync(&block.list, nullptr, 1024),
              AsyncAudioFileWriter::Status::Overflow);
    // The file is finished without waiting for close(): the window may be slow to react.
    ASSERT_TRUE(koru::test::spinUntil([&] { return sink->finished.load(); }));
    // close() reports false because the recording overflowed, even though the sink finished the
    // file.
    EXPECT_FALSE(writer.close());
    EXPECT_TRUE(sink->finished);
    EXPECT_EQ(sink->written.load(), accepted * 1024u);
    EXPECT_FALSE(writer.close()) << "close is idempotent";
}

// Failing by its answer or by an exception comes to the same: the writer thread ends, the
// recording shows it failed, and the file is finished with what was written.
class FailingSink : public ::testing::TestWithParam<bool> {};

TEST_P(FailingSink, IsStickyAndStillFinishesTheFile) {
    auto owned = std::make_unique<ScriptedSink>();
    ScriptedSink* sink = owned.get();
    // With 1024-frame blocks the third sink write fails (3072 > 3000), so written is expected to
    // stay at 2048.
    sink->failAfter = 3000;
    sink->throws = GetParam();
    AsyncAudioFileWriter writer(std::move(owned), 1, 65536);
    Block block(1, 1024);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(writer.writeAsync(&block.list, nullptr, 1024), AsyncAudioFileWriter::Status::Ok);
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return writer.status() == AsyncAudioFileWriter::Status::SinkFailed; }));
    EXPECT_EQ(writer.writeAsync(&block.list, nullptr, 1024),
              AsyncAudioFileWriter::Status::SinkFailed);
    EXPECT_FALSE(writer.close());
    EXPECT_TRUE(sink->finished);
    EXPECT_LE(sink->written.load(), 3000u);
}

// Runs the test twice, once with a sink that throws and once with one that returns false.
INSTANTIATE_TEST_SUITE_P(AsyncAudioFileWriter, FailingSink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByException" : "ByAnswer";
                         });

// Writes until a file-size limit stops the file part-way, then reads what is there.
void fullDiskLeavesAReadableFile(const std::string& path, const PcmFileSpec& spec) {
    const std::uint32_t kChannels = spec.channels;
    // 256 KiB of file. For 16-bit stereo that is 65536 frames including the header, far fewer than
    // the 200 × 1024 queued at most.
    constexpr std::uint64_t kLimit = 256 * 1024;
    AsyncAudioFileWriter::Status last = AsyncAudioFileWriter::Status::Ok;
    bool closed = true;
    {
        koru::test::ScopedFileSizeLimit limit(kLimit);
        if (!limit.active())
            GTEST_SKIP() << "cannot limit the file size";
        AsyncAudioFileWriter writer(koru::platform::openPcmFileSink(path, spec), kChannels,
                                    1 << 20);
        Block block(kChannels, 1024);
        std::uint64_t frame = 0;
        // Queuing stops at the first status other than Ok.
        for (int b = 0; b < 200 && last == AsyncAudioFileWriter::Status::Ok; ++b) {
            for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                for (std::uint32_t i = 0; i < 1024; ++i)
                    block.data[ch][i] = sampleFor(frame + i, ch);
            last = writer.writeAsync(&block.list, nullptr, 1024);
            frame += 1024;
        }
        ASSERT_TRUE(koru::test::spinUntil(
            [&] { return writer.status() == AsyncAudioFileWriter::Status::SinkFailed; }));
        // Closing inside the scope finishes the file while the limit still holds. The limit is
        // lifted before the file is read back.
        closed = writer.close();
    }
    EXPECT_FALSE(closed);
    int channels = 0;
    double rate = 0;
    const std::vector<float> samples = readAll(path, &channels, &rate);
    ASSERT_EQ(channels, int(kChannels));
    const std::size_t frames = samples.size() / kChannels;
    const std::uint64_t frameBytes = kChannels * spec.bitDepth / 8;
    // For 16-bit stereo, frameBytes is 4, so the readable frames must lie between 61440 and 65536.
    // The gap leaves room for the header and for audio the writer had in hand when the disk
    // filled.
    EXPECT_GT(frames, kLimit / frameBytes - 4096);
    EXPECT_LT(frames, kLimit / frameBytes);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t ch = 0; ch < kChannels; ++ch)
            ASSERT_EQ(samples[i * kChannels + ch], sampleFor(i, ch)) << "frame " << i;
}

// A full disk part-way: the error is reported, and the file still reads up to where it stopped.
// At 6 bytes a frame the limit falls inside a frame, which the file must not count.
TEST(AsyncAudioFileWriter, FullDiskLeavesAReadableFileOfWhatWasWritten) {
    fullDiskLeavesAReadableFile(tempPath("full.wav"),
                                PcmFileSpec{fourCC("WAVE"), 16, false, false, 2, 48000.0});
    // An ASSERT or skip inside the helper returns only from the helper, so the test stops here
    // before trying the second format.
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string aifc = tempPath("full.aifc");
    fullDiskLeavesAReadableFile(aifc, PcmFileSpec{fourCC("AIFC"), 24, false, true, 2, 48000.0});
    const std::vector<unsigned char> bytes = fileBytes(aifc);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(tagAt(bytes, 8), "AIFC");
    const auto chunks = formChunks(bytes);
    ASSERT_TRUE(chunks.count("COMM") && chunks.count("SSND"));
    // At 24-bit stereo each frame is 6 bytes. The frame count in COMM times 6, plus the 8-byte
    // SSND head, must equal the SSND size, so a partial frame at the cut is not counted.
    EXPECT_EQ(bigEndianAt(bytes, chunks.at("COMM").first + 2, 4) * 6 + 8, chunks.at("SSND").second);
}

} // namespace
