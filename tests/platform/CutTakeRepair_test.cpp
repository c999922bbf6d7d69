#include "platform/audiofile/AsyncAudioFileWriter.h"
#include "platform/audiofile/CutTakeRepair.h"
#include "platform/fourcc/FourCC.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using koru::platform::CutTakeRepair;
using koru::platform::fourCC;
using koru::platform::PcmFileSpec;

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
        EXPECT_EQ(repair.outcome, CutTakeRepair::Outcome::Repaired) << repair.why;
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

} // namespace
