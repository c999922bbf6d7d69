/*
 * Exercises AudioFileReader on real files written into a temporary folder that each test owns.
 * Lossless formats must return every sample exactly and land on the exact frame after a seek.
 * Lossy formats must keep two tones' frequency and level. Unplayable paths must throw an
 * AudioFileError of the expected kind whose message quotes the file name and a cause. A reader
 * built from an already opened descriptor must read that file even after its path is replaced.
 * Each suite takes a case struct whose Writer makes the file, and AudioFileTest gives every suite
 * the folder and readAll.
 */
#include "platform/audiofile/AudioFileError.h"
#include "platform/audiofile/AudioFileReader.h"
#include "platform/files/RegularFile.h"
#include "support/TestAudioFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

using koru::platform::AudioFileError;
using koru::platform::AudioFileReader;
using koru::test::TestSignal;

namespace {

// How a case's file is written: libsndfile with a format code, or FFmpeg with an encoder.
struct Writer {
    // Used only while encoder is null; the cases that set an encoder pass 0 here.
    int sndfileFormat = 0;
    const char* encoder = nullptr;
    // Passed only to writeM4A; the libsndfile path ignores it.
    bool streamable = false;

    // Callers assert the result, so a file the helper could not write stops the case before the
    // reader is tried.
    bool write(const std::string& path, const TestSignal& signal) const {
        return encoder ? koru::test::writeM4A(path, encoder, signal, streamable)
                       : koru::test::writeSoundFile(path, sndfileFormat, signal);
    }
};

class AudioFileTest : public ::testing::Test {
protected:
    // Names resolve inside the fixture's folder, which is removed with the fixture, so they only
    // need to be unique within one test.
    std::string path(const std::string& name) const {
        return mFolder.filePath(QString::fromStdString(name)).toStdString();
    }

    // Everything the reader gives from where it stands, read in uneven pieces.
    static std::vector<float> readAll(AudioFileReader& reader) {
        std::vector<float> all;
        // 777 frames divides none of the lengths used, so reads end at uneven places. For example,
        // 20000 frames are 25 full pieces of 777 and a last one of 575.
        std::vector<float> piece(777 * std::size_t(reader.channels()));
        while (true) {
            // The count is in frames, not samples: zero ends the loop, and a negative count is
            // flagged by the check below and also ends it.
            const std::int64_t got = reader.read(piece.data(), 777);
            EXPECT_GE(got, 0);
            if (got <= 0) {
                return all;
            }
            // Only got × channels samples are kept, so a short last read does not append samples
            // left over from the read before it.
            all.insert(all.end(), piece.begin(), piece.begin() + got * reader.channels());
        }
    }

    QTemporaryDir mFolder;
};

// ---- lossless: every sample comes back as written, from the start and after a seek ----------

struct LosslessCase {
    const char* name;
    Writer writer;
    friend void PrintTo(const LosslessCase& c, std::ostream* out) { *out << c.name; }
};

class LosslessTest : public AudioFileTest, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(LosslessTest, ReadsEverySampleAndSeeksToTheFrame) {
    const TestSignal signal = koru::test::ramps(44100, 20000, 3);
    const std::string file = path(GetParam().name);
    ASSERT_TRUE(GetParam().writer.write(file, signal));

    const auto reader = AudioFileReader::open(file);
    ASSERT_EQ(reader->channels(), 3);
    EXPECT_EQ(reader->sampleRate(), 44100.0);
    EXPECT_EQ(reader->frames(), 20000);
    // Whole-vector equality needs bit-exact floats, which is why only lossless formats are in this
    // suite.
    EXPECT_EQ(readAll(*reader), signal.frames);

    // 12345 is not a multiple of the reads' size, so the seek must reach an exact frame inside a
    // decoded block, not the block's start.
    ASSERT_TRUE(reader->seek(12345));
    std::vector<float> piece(100 * 3);
    ASSERT_EQ(reader->read(piece.data(), 100), 100);
    for (std::int64_t i = 0; i < 100; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Samples are interleaved: frame i, channel c sits at i × 3 + c.
            ASSERT_EQ(piece[std::size_t(i * 3 + c)], signal.at(12345 + i, c)) << i << " " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LosslessTest,
    ::testing::Values(LosslessCase{"pcm16.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16}},
                      LosslessCase{"float.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT}},
                      LosslessCase{"pcm24.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24}},
                      LosslessCase{"pcm16.caf", {SF_FORMAT_CAF | SF_FORMAT_PCM_16}},
                      LosslessCase{"alac.caf", {SF_FORMAT_CAF | SF_FORMAT_ALAC_16}},
                      LosslessCase{"pcm16.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16}},
                      LosslessCase{"alac.m4a", {0, "alac"}}),
    [](const auto& info) {
        std::string name = info.param.name;
        // Test parameter names may hold only letters, digits and underscores, so "pcm16.wav"
        // becomes "pcm16_wav".
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// ---- lossy: the tones come back at their frequency and level ---------------------------------

struct LossyCase {
    const char* name;
    Writer writer;
    int rate;
    friend void PrintTo(const LossyCase& c, std::ostream* out) { *out << c.name; }
};

class LossyTest : public AudioFileTest, public ::testing::WithParamInterface<LossyCase> {};

// Frequency from the count of rising zero crossings between the first and the last.
double frequencyOf(const std::vector<float>& x, int channels, int channel, double rate) {
    // Counts rising crossings. Between the first and the last of them there are rises − 1 whole
    // periods. A 1000 Hz tone read for one second at 44100 Hz gives about 1000 rises, so 999
    // periods over about 44056 frames, which is 1000 Hz.
    std::int64_t first = -1;
    std::int64_t last = -1;
    int rises = 0;
    const auto frames = std::int64_t(x.size()) / channels;
    for (std::int64_t i = 1; i < frames; ++i) {
        if (x[std::size_t((i - 1) * channels + channel)] < 0.0f &&
            x[std::size_t(i * channels + channel)] >= 0.0f) {
            first = first < 0 ? i : first;
            last = i;
            ++rises;
        }
    }
    // With fewer than two rises no period is measured, and the 0 returned fails any tone check.
    return rises < 2 ? 0.0 : (rises - 1) * rate / double(last - first);
}

double rmsOf(const std::vector<float>& x, int channels, int channel) {
    double sum = 0.0;
    const auto frames = std::int64_t(x.size()) / channels;
    for (std::int64_t i = 0; i < frames; ++i) {
        sum +=
            double(x[std::size_t(i * channels + channel)]) * x[std::size_t(i * channels + channel)];
    }
    return std::sqrt(sum / double(frames));
}

TEST_P(LossyTest, TonesKeepTheirFrequencyAndLevel) {
    const int rate = GetParam().rate;
    // One second at the case's rate. The checks below expect 1000 Hz at amplitude 0.5 on channel 0
    // and 2500 Hz at 0.25 on channel 1.
    const TestSignal signal = koru::test::sines(rate, rate, {1000.0, 2500.0}, {0.5, 0.25});
    const std::string file = path(GetParam().name);
    ASSERT_TRUE(GetParam().writer.write(file, signal));

    const auto reader = AudioFileReader::open(file);
    ASSERT_EQ(reader->channels(), 2);
    EXPECT_EQ(reader->sampleRate(), double(rate));
    // Lossy codecs pad or trim the stream's ends, so the length only needs to be within 5 %: 44100
    // ± 2205 frames at 44100 Hz.
    EXPECT_NEAR(double(reader->frames()), double(rate), rate * 0.05);
    const std::vector<float> all = readAll(*reader);
    EXPECT_NEAR(double(all.size()) / 2, double(rate), rate * 0.05);
    EXPECT_NEAR(frequencyOf(all, 2, 0, rate), 1000.0, 5.0);
    // The tolerances are about half a percent of each tone: 5 Hz of 1000 and 12 Hz of 2500.
    EXPECT_NEAR(frequencyOf(all, 2, 1, rate), 2500.0, 12.0);
    // A sine of amplitude A has an RMS of A/√2, so 0.5 should give about 0.354. The ratio to that
    // is taken in decibels and must be within 1 dB.
    EXPECT_NEAR(20 * std::log10(rmsOf(all, 2, 0) / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
    EXPECT_NEAR(20 * std::log10(rmsOf(all, 2, 1) / (0.25 / std::sqrt(2.0))), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LossyTest,
    ::testing::Values(LossyCase{"vorbis.ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS}, 44100},
                      LossyCase{"opus.opus", {SF_FORMAT_OGG | SF_FORMAT_OPUS}, 48000},
                      LossyCase{"layer3.mp3", {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}, 44100},
                      LossyCase{"aac.m4a", {0, "aac"}, 44100},
                      LossyCase{"aac-streamable.m4a", {0, "aac", true}, 48000}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---- files that cannot be played: refused with the cause, naming the file ------------------

struct RefusedCase {
    const char* name;
    // Puts the bad file at the path.
    std::function<void(const std::string&)> make;
    AudioFileError::Kind kind;
    const char* says;
    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedTest : public AudioFileTest, public ::testing::WithParamInterface<RefusedCase> {};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A whole file of a second of tone, then cut to `keep` of its bytes.
std::function<void(const std::string&)> cutShort(Writer writer, double keep) {
    // The writer is copied into the lambda because the lambda outlives this call. A failed write
    // returns from the lambda before the cut.
    return [writer, keep](const std::string& path) {
        ASSERT_TRUE(writer.write(path, koru::test::sines(48000, 48000, {440.0}, {0.5})));
        // keep is a fraction of the bytes. 0.5 cuts inside the audio. 0.0003 of a second of 16-bit
        // mono at 48 kHz keeps about 29 bytes, which is why that case is named for the header.
        koru::test::cutFile(path, keep);
    };
}

TEST_P(RefusedTest, SaysWhyAndNamesTheFile) {
    const std::string file = path(GetParam().name);
    GetParam().make(file);
    try {
        // The reader is dropped at once. Reaching FAIL means nothing was thrown, and an exception
        // of another type escapes the catch and fails the test through the framework.
        AudioFileReader::open(file);
        FAIL() << "opened";
    } catch (const AudioFileError& error) {
        // The kinds are compared as ints so a mismatch prints numbers.
        EXPECT_EQ(int(error.kind()), int(GetParam().kind)) << error.what();
        const std::string message = error.what();
        EXPECT_NE(message.find(std::string("\"") + GetParam().name + "\""), std::string::npos)
            << message;
        EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
    }
}

using Kind = AudioFileError::Kind;
// The 16-bit PCM WAV writer shared by the refused cases and the permission test.
const Writer kWav{SF_FORMAT_WAV | SF_FORMAT_PCM_16};

INSTANTIATE_TEST_SUITE_P(
    BadFiles, RefusedTest,
    ::testing::Values(
        RefusedCase{"missing.wav", [](const std::string&) {}, Kind::Unreadable, "No such file"},
        RefusedCase{"folder.wav",
                    [](const std::string& p) { std::filesystem::create_directory(p); },
                    Kind::Unreadable, "is a folder"},
        RefusedCase{"pipe.wav",
                    [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                    Kind::Unreadable, "is a named pipe (FIFO), not an ordinary file"},
        RefusedCase{"empty.wav", [](const std::string& p) { writeText(p, ""); }, Kind::NoAudio,
                    "is empty"},
        RefusedCase{"notes.txt",
                    [](const std::string& p) { writeText(p, "Level check at 94 dB\n"); },
                    Kind::Unsupported, "not an audio file"},
        RefusedCase{"silence.wav",
                    [](const std::string& p) {
                        // A valid file of no frames at all. It must read as having no audio, which
                        // the empty file's case tells apart by its own message.
                        ASSERT_TRUE(kWav.write(p, TestSignal{1, 48000, {}}));
                    },
                    Kind::NoAudio, "contains no audio"},
        RefusedCase{"half.wav", cutShort(kWav, 0.5), Kind::Damaged, "cut short"},
        RefusedCase{"header.wav", cutShort(kWav, 0.0003), Kind::Damaged, "cut short"},
        RefusedCase{"half.aiff", cutShort({SF_FORMAT_AIFF | SF_FORMAT_PCM_16}, 0.5), Kind::Damaged,
                    "cut short"},
        RefusedCase{"half.caf", cutShort({SF_FORMAT_CAF | SF_FORMAT_PCM_16}, 0.5), Kind::Damaged,
                    "cut short"},
        RefusedCase{"half.flac", cutShort({SF_FORMAT_FLAC | SF_FORMAT_PCM_16}, 0.5), Kind::Damaged,
                    "cut short"},
        RefusedCase{"half.ogg", cutShort({SF_FORMAT_OGG | SF_FORMAT_VORBIS}, 0.5), Kind::Damaged,
                    "cut short"},
        RefusedCase{"half.mp3", cutShort({SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}, 0.5),
                    Kind::Damaged, "cut short"},
        RefusedCase{"half.m4a", cutShort({0, "alac"}, 0.5), Kind::Damaged, "cut short"},
        RefusedCase{"half-streamable.m4a", cutShort({0, "alac", true}, 0.5), Kind::Damaged,
                    "cut short"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---- the file checked is the file read: its path is never opened again ---------------------

enum class Swap { Fifo, OtherAudio };

struct SwappedCase {
    const char* name;
    Writer writer;
    Swap swap;
    friend void PrintTo(const SwappedCase& c, std::ostream* out) { *out << c.name; }
};

class SwappedTest : public AudioFileTest, public ::testing::WithParamInterface<SwappedCase> {};

// The file is checked and opened, then something else takes its name before the decoders start:
// a named pipe (which would hold a reader that opened the path again for good) or another
// recording. The reader plays the file that was checked.
TEST_P(SwappedTest, ReadsTheCheckedFileWhateverTakesItsPathAfterwards) {
    const TestSignal signal = koru::test::ramps(44100, 20000, 2);
    const std::string file = path(GetParam().name);
    ASSERT_TRUE(GetParam().writer.write(file, signal));
    QString why;
    // The descriptor is taken while the path still names the written file. Everything after this
    // point tests that only the descriptor is used.
    const int fd = koru::platform::openRegularFile(QString::fromStdString(file), &why);
    ASSERT_GE(fd, 0) << why.toStdString();

    // Unlinking leaves the open descriptor on the original file, so the path can now name
    // something else.
    std::filesystem::remove(file);
    if (GetParam().swap == Swap::Fifo) {
        // Opening a FIFO for reading blocks until a writer appears, so a reader that reopened the
        // path would hang here.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
        // A different rate and length (48000 Hz, 4800 frames against 44100 Hz, 20000 frames), so
        // the checks below show which file was read.
        ASSERT_TRUE(GetParam().writer.write(file, koru::test::sines(48000, 4800, {440.0}, {0.5})));
    }

    auto opening =
        std::async(std::launch::async, [&] { return AudioFileReader::openDescriptor(fd, file); });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Stuck on the pipe: a writer coming and going lets it go, so the failure is reported.
        const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
        ADD_FAILURE() << "the reader opened the path again and waited on the pipe";
    }
    // get() rethrows anything openDescriptor threw, which then fails the test.
    const auto reader = opening.get();
    ASSERT_EQ(reader->channels(), 2);
    EXPECT_EQ(reader->sampleRate(), 44100.0);
    EXPECT_EQ(readAll(*reader), signal.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, SwappedTest,
    ::testing::Values(
        SwappedCase{"pipe-after-check.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16}, Swap::Fifo},
        SwappedCase{"other-after-check.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16}, Swap::OtherAudio},
        SwappedCase{"pipe-after-check.m4a", {0, "alac"}, Swap::Fifo},
        SwappedCase{"other-after-check.m4a", {0, "alac"}, Swap::OtherAudio}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(AudioFileTest, AFileWithoutReadPermissionIsRefusedAsUnreadable) {
    // Root is not held back by permission bits, so the open would succeed and the case would mean
    // nothing.
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    const std::string file = path("locked.wav");
    ASSERT_TRUE(kWav.write(file, koru::test::sines(48000, 4800, {440.0}, {0.5})));
    // Only the file's bits change; the folder's stay, so the fixture can still remove it.
    std::filesystem::permissions(file, std::filesystem::perms::none);
    try {
        AudioFileReader::open(file);
        FAIL() << "opened";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.kind(), Kind::Unreadable) << error.what();
        // The cause comes from the system's error text.
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos);
    }
}

} // namespace
