#include "platform/audiofile/AsyncAudioFileWriter.h"
#include "platform/audiofile/CutTakeRepair.h"
#include "platform/fourcc/FourCC.h"
#include "support/CutTakeFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using koru::platform::CutTakeRepair;
using koru::platform::fourCC;
using koru::platform::PcmFileSpec;
using koru::test::ChunkKind;

namespace {

QByteArray contents(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A crash may come after a take's file is finished and before the list hears of its end: the
// next start then mends a whole file. That changes nothing in any PCM file the recorder writes,
// whatever its length (an odd one carries a pad byte), and the frames found are the frames
// written. A lossless take is left as it is.
TEST(CutTakeRepair, AFinishedTakeIsLeftAsItWas) {
    struct Case {
        const char* name;
        PcmFileSpec spec;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"wav16.wav", {fourCC("WAVE"), 16, false, false, 2, 48000.0}, 200001},
        {"wav8-odd.wav", {fourCC("WAVE"), 8, false, false, 1, 44100.0}, 1001},
        {"wavFloat.wav", {fourCC("WAVE"), 32, true, false, 3, 96000.0}, 5000},
        {"aiff24.aiff", {fourCC("AIFF"), 24, false, true, 1, 48000.0}, 4999},
        {"aifc16.aifc", {fourCC("AIFC"), 16, false, true, 2, 48000.0}, 140000},
        {"aifc8-odd.aifc", {fourCC("AIFC"), 8, false, true, 1, 48000.0}, 777},
        {"aifcFloat.aifc", {fourCC("AIFC"), 32, true, true, 2, 48000.0}, 3000},
        {"aifcLittle.aifc", {fourCC("AIFC"), 16, false, false, 2, 48000.0}, 3000},
        {"caf24.caf", {fourCC("caff"), 24, false, false, 2, 48000.0}, 3001},
        {"cafDouble.caf", {fourCC("caff"), 64, true, true, 1, 48000.0}, 3000},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.filePath(c.name).toStdString();
        {
            auto sink = koru::platform::openPcmFileSink(path, c.spec);
            std::vector<float> samples(std::size_t(c.frames) * c.spec.channels);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(int(i % 200) - 100) / 128.0f;
            ASSERT_TRUE(sink->write(samples.data(), c.frames));
            ASSERT_TRUE(sink->finish());
        }
        const QByteArray before = contents(path);
        const CutTakeRepair repair = koru::platform::repairCutTake(path);
        EXPECT_EQ(repair.outcome, CutTakeRepair::Outcome::Whole) << repair.why;
        EXPECT_EQ(repair.frames, c.frames);
        EXPECT_EQ(repair.sampleRate, c.spec.sampleRate);
        EXPECT_TRUE(contents(path) == before) << "the file was changed";
    }
    const std::string lossless = folder.filePath("lossless.caf").toStdString();
    {
        auto sink = koru::platform::openLosslessCafSink(lossless, 2, 48000.0);
        std::vector<float> samples(2 * 4096, 0.25f);
        ASSERT_TRUE(sink->write(samples.data(), 4096));
        ASSERT_TRUE(sink->finish());
    }
    const QByteArray before = contents(lossless);
    EXPECT_EQ(koru::platform::repairCutTake(lossless).outcome,
              CutTakeRepair::Outcome::NotRepairable);
    EXPECT_TRUE(contents(lossless) == before);
}

// Files that are no take of the recorder's are left alone, with the reason.
TEST(CutTakeRepair, WhatIsNoTakeIsLeftAloneWithTheReason) {
    QTemporaryDir folder;
    struct Case {
        const char* name;
        QByteArray bytes; // empty: no file
        const char* why;
    };
    const Case cases[] = {
        {"gone.wav", {}, "could not be opened"},
        {"short.wav", "RIFF", "shorter than any header"},
        {"notes.txt", "Level check at 94 dB, all fine\n", "not a file the recorder writes"},
        {"no-audio.wav", QByteArray("RIFF\x04\0\0\0WAVE", 12), "no audio chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(c.name);
        if (!c.bytes.isEmpty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        const CutTakeRepair repair = koru::platform::repairCutTake(path.toStdString());
        EXPECT_EQ(repair.outcome, CutTakeRepair::Outcome::Failed);
        EXPECT_NE(repair.why.find(c.why), std::string::npos) << repair.why;
        if (!c.bytes.isEmpty()) {
            EXPECT_TRUE(contents(path.toStdString()) == c.bytes);
        }
    }
}

// Sets the container's length (RIFF, FORM) to the file's, as a program adding a chunk does.
void fitContainer(QByteArray& bytes, ChunkKind kind) {
    if (kind == ChunkKind::Caf)
        return;
    const auto length = std::uint32_t(bytes.size() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = char(length >> (kind == ChunkKind::Riff ? 8 * i : 24 - 8 * i));
}

// The audio stops at the chunks that follow it. A take finished (or edited) since, with a chunk
// after its audio, is whole and left as it is; a cut take to which a chunk was added is mended
// with the chunk kept; a cut take with nothing after it is mended to the frames written, a part
// frame cut off. In every PCM format the recorder writes; each file is read back.
TEST(CutTakeRepair, TheAudioStopsAtTheChunksThatFollowIt) {
    // Past one of the writer's header updates and not on one, so the cut header is stale; odd,
    // so audio of three-byte frames needs a pad byte.
    constexpr std::int64_t kFrames = 131072 + 3001;
    struct Format {
        const char* name;
        PcmFileSpec spec;
        ChunkKind chunks;
        std::uint32_t frameBytes;
    };
    const Format formats[] = {
        {"wav16.wav", {fourCC("WAVE"), 16, false, false, 2, 48000.0}, ChunkKind::Riff, 4},
        {"wav24Mono.wav", {fourCC("WAVE"), 24, false, false, 1, 48000.0}, ChunkKind::Riff, 3},
        {"wavFloat.wav", {fourCC("WAVE"), 32, true, false, 2, 48000.0}, ChunkKind::Riff, 8},
        {"aiff24Mono.aiff", {fourCC("AIFF"), 24, false, true, 1, 44100.0}, ChunkKind::Iff, 3},
        {"aifc16.aifc", {fourCC("AIFC"), 16, false, true, 2, 48000.0}, ChunkKind::Iff, 4},
        {"aifcLittle.aifc", {fourCC("AIFC"), 16, false, false, 2, 48000.0}, ChunkKind::Iff, 4},
        {"aifcFloat.aifc", {fourCC("AIFC"), 32, true, true, 2, 48000.0}, ChunkKind::Iff, 8},
        {"caf16.caf", {fourCC("caff"), 16, false, false, 2, 48000.0}, ChunkKind::Caf, 4},
        {"cafDouble.caf", {fourCC("caff"), 64, true, true, 1, 48000.0}, ChunkKind::Caf, 8},
    };
    enum class Kind { Cut, CutWithAChunkAdded, FinishedWithAChunkAdded };
    QTemporaryDir folder;
    for (const Format& f : formats) {
        const QString path = folder.filePath(f.name);
        const koru::test::TakeImages images = koru::test::recordTakeImages(path, f.spec, kFrames);
        ASSERT_FALSE(images.cut.isEmpty()) << f.name;
        const std::uint64_t audioBytes = std::uint64_t(kFrames) * f.frameBytes;
        const bool padded = f.chunks != ChunkKind::Caf && audioBytes % 2 != 0;
        const QByteArray added =
            f.chunks == ChunkKind::Riff
                ? koru::test::chunkBytes(
                      f.chunks, "LIST",
                      "INFO" + koru::test::chunkBytes(f.chunks, "ICMT", "Level check, 94 dB"))
            : f.chunks == ChunkKind::Iff
                ? koru::test::chunkBytes(f.chunks, "ANNO", "Level check at 94 dB")
                : koru::test::chunkBytes(f.chunks, "info",
                                         QByteArray("\0\0\0\1comments\0Level check\0", 25));
        for (const Kind kind :
             {Kind::Cut, Kind::CutWithAChunkAdded, Kind::FinishedWithAChunkAdded}) {
            SCOPED_TRACE(std::string(f.name) + (kind == Kind::Cut ? ", cut"
                                                : kind == Kind::CutWithAChunkAdded
                                                    ? ", cut, chunk added"
                                                    : ", finished, chunk added"));
            QByteArray bytes = kind == Kind::FinishedWithAChunkAdded ? images.finished : images.cut;
            QByteArray expectedEnd;
            if (kind == Kind::Cut) {
                bytes.append(QByteArray(int(f.frameBytes / 2), '\x55')); // a frame cut part-way
            } else {
                if (kind == Kind::CutWithAChunkAdded && padded)
                    bytes.append('\0');
                bytes.append(added);
                fitContainer(bytes, f.chunks);
                expectedEnd = added;
            }
            ASSERT_TRUE(koru::test::putFileBytes(path, bytes));
            if (kind != Kind::FinishedWithAChunkAdded) {
                // The header as the kill left it names fewer frames than were written.
                std::int64_t named = 0;
                koru::test::framesNotTakeSamples(path, &named);
                EXPECT_LT(named, kFrames);
            }
            const CutTakeRepair repair = koru::platform::repairCutTake(path.toStdString());
            EXPECT_EQ(repair.outcome, kind == Kind::FinishedWithAChunkAdded
                                          ? CutTakeRepair::Outcome::Whole
                                          : CutTakeRepair::Outcome::Repaired)
                << repair.why;
            EXPECT_EQ(repair.frames, std::uint64_t(kFrames));
            const QByteArray after = koru::test::fileBytes(path);
            if (kind == Kind::FinishedWithAChunkAdded) {
                EXPECT_TRUE(after == bytes) << "the file was changed";
            } else if (kind == Kind::Cut) {
                EXPECT_EQ(after.size(), images.cut.size() + (padded ? 1 : 0));
            } else {
                EXPECT_EQ(after.size(), bytes.size());
                EXPECT_TRUE(after.endsWith(expectedEnd)) << "the added chunk was not kept";
            }
            std::int64_t frames = 0;
            EXPECT_EQ(koru::test::framesNotTakeSamples(path, &frames), 0);
            EXPECT_EQ(frames, kFrames);
        }
    }
}

// Only the file the recorder wrote is mended: a symbolic link is not followed (its target, out of
// the folder, stays as it was), nothing but an ordinary file is opened, and a file of another
// identity than the one noted when the take began is left as it is.
TEST(CutTakeRepair, WhatIsNotTheFileTheRecorderWroteIsLeftAsItIs) {
    QTemporaryDir takes;
    QTemporaryDir elsewhere;
    const PcmFileSpec spec{fourCC("WAVE"), 16, false, false, 2, 48000.0};
    const QString outside = elsewhere.filePath("outside.wav");
    const QByteArray cut = koru::test::recordTakeImages(outside, spec, 140000).cut;
    ASSERT_FALSE(cut.isEmpty());
    ASSERT_TRUE(koru::test::putFileBytes(outside, cut));
    const QString link = takes.filePath("Take.wav");
    ASSERT_EQ(::symlink(outside.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    const QString pipe = takes.filePath("Pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    const QString replaced = takes.filePath("Replaced.wav");
    ASSERT_TRUE(koru::test::putFileBytes(replaced, cut));
    const auto identity = koru::platform::regularFileIdentityAt(replaced.toStdString());
    ASSERT_TRUE(identity.has_value());
    koru::platform::FileIdentity other = *identity;
    ++other.inode;

    struct Case {
        const char* name;
        QString path;
        std::optional<koru::platform::FileIdentity> recorded;
        const char* why;
    };
    const Case cases[] = {
        {"a link to a file out of the folder", link, std::nullopt, "symbolic link"},
        {"a named pipe", pipe, std::nullopt, "not an ordinary file"},
        {"another file than the one recorded", replaced, other, "another file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CutTakeRepair repair =
            koru::platform::repairCutTake(c.path.toStdString(), c.recorded);
        EXPECT_EQ(repair.outcome, CutTakeRepair::Outcome::NotTheTake);
        EXPECT_NE(repair.why.find(c.why), std::string::npos) << repair.why;
    }
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(koru::test::fileBytes(outside) == cut) << "the link's target was changed";
    EXPECT_TRUE(koru::test::fileBytes(replaced) == cut);
    struct stat info {};
    ASSERT_EQ(::lstat(pipe.toLocal8Bit().constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // The file noted is mended.
    const CutTakeRepair mended = koru::platform::repairCutTake(replaced.toStdString(), identity);
    EXPECT_EQ(mended.outcome, CutTakeRepair::Outcome::Repaired) << mended.why;
    EXPECT_EQ(mended.frames, 140000u);
}

} // namespace
