/*
 * Tests recovery of a take cut off by a process kill, for each file format the recorder writes.
 * The test runs its own executable again with a gtest filter and an environment variable naming
 * the store, the take path and the case index. That child records kFrames of a known pattern,
 * prints a marker once its writer has caught up, and sleeps until it is killed. The parent then
 * may append part of a frame and opens the store as a fresh start would. It checks that the take
 * is found once, repaired for PCM or marked not repairable when compressed, and reads back sample
 * for sample in two locales.
 */
#include "engine/KORecorder.h"
#include "meters/KORecordingsStore.h"

#include "platform/audiofile/AudioFileReader.h"
#include "platform/fourcc/FourCC.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

using koru::platform::CutTakeRepair;
using koru::platform::fourCC;

namespace {

// A take is killed this far in: past two of the writer's periodic header updates, and not on
// one, so the header on disk is stale when the kill comes.
constexpr std::uint64_t kFrames = 2 * 131072 + 40000 + 77;
constexpr double kRate = 48000.0;
constexpr std::uint32_t kInputs = 2;
// Carries the child's task; when it is unset or malformed, the child test skips itself.
constexpr const char* kChildVariable = "KORU_CUT_TAKE_CHILD";

// frameBytes is channels × bits / 8 for PCM, e.g. 2 × 24 / 8 = 6 for wav24. partialBytes always
// stays below frameBytes, so the appended tail is never a whole frame.
struct TakeCase {
    const char* name;
    std::uint32_t type; // file type code
    std::uint32_t formatID;
    std::uint32_t bits;
    bool isFloat;
    bool bigEndian;
    std::uint32_t channels;
    std::uint32_t frameBytes; // on disk; 0 for a compressed format
    // Bytes of a frame the kill left behind it (a write cut part-way).
    std::uint32_t partialBytes;
    // Lets gtest print a case by its name in failure messages.
    friend void PrintTo(const TakeCase& c, std::ostream* out) { *out << c.name; }
};

const TakeCase kCases[] = {
    {"wav16", fourCC("WAVE"), kAudioFormatLinearPCM, 16, false, false, 2, 4, 3},
    {"wav24", fourCC("WAVE"), kAudioFormatLinearPCM, 24, false, false, 2, 6, 0},
    {"wavFloat", fourCC("WAVE"), kAudioFormatLinearPCM, 32, true, false, 2, 8, 5},
    {"aiff24", fourCC("AIFF"), kAudioFormatLinearPCM, 24, false, true, 2, 6, 1},
    {"aifc16", fourCC("AIFC"), kAudioFormatLinearPCM, 16, false, true, 2, 4, 2},
    {"aifcFloat", fourCC("AIFC"), kAudioFormatLinearPCM, 32, true, true, 2, 8, 7},
    {"aifcLittle16", fourCC("AIFC"), kAudioFormatLinearPCM, 16, false, false, 2, 4, 0},
    {"caf16", fourCC("caff"), kAudioFormatLinearPCM, 16, false, false, 2, 4, 3},
    {"cafFloat", fourCC("caff"), kAudioFormatLinearPCM, 32, true, true, 2, 8, 0},
    // Audio of an odd length: a pad byte follows it once mended.
    {"wav8Mono", fourCC("WAVE"), kAudioFormatLinearPCM, 8, false, false, 1, 1, 0},
    {"aiff24Mono", fourCC("AIFF"), kAudioFormatLinearPCM, 24, false, true, 1, 3, 2},
    {"aifc8Mono", fourCC("AIFC"), kAudioFormatLinearPCM, 8, false, true, 1, 1, 0},
    {"cafLossless", fourCC("caff"), 0x616c6163 /* alac */, 0, false, false, 2, 0, 0},
    {"m4aAac", fourCC("m4af"), 0x61616320 /* aac  */, 0, false, false, 2, 0, 0},
};

// Maps the file type code to the take's extension; any other type, here only m4af, gets m4a.
const char* extensionOf(const TakeCase& c) {
    const std::uint32_t type = c.type;
    if (type == fourCC("WAVE"))
        return "wav";
    if (type == fourCC("AIFF"))
        return "aiff";
    if (type == fourCC("AIFC"))
        return "aifc";
    if (type == fourCC("caff"))
        return "caf";
    return "m4a";
}

// Exact in the format written: a step pattern of the file's resolution (16 bits at most) that
// differs per channel.
float sampleAt(std::uint64_t frame, std::uint32_t channel, std::uint32_t bits) {
    // Steps through frame × 37 + channel × 4099 modulo the step count and centres the result, so
    // each value is a whole step over half the range. For example, 16 bits at frame 1 on channel 0
    // gives 37 − 32768 = −32731, then divided by 32768.
    const std::int64_t steps = bits == 8 ? 256 : 65536;
    const auto step =
        std::int64_t((frame * 37 + channel * 4099) % std::uint64_t(steps)) - steps / 2;
    return float(step) / float(steps / 2);
}

// The recorder's input format: two non-interleaved 32-bit float channels at 48 kHz, matching the
// per-channel float buffers the child hands to Process.
ZOAudioStreamDescription clientFormat() {
    AudioStreamBasicDescription d;
    d.mSampleRate = kRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagsFloatNonInterleaved;
    d.mBytesPerPacket = d.mBytesPerFrame = 4;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = kInputs;
    d.mBitsPerChannel = 32;
    return ZOAudioStreamDescription(d);
}

// For PCM, the flags take float or integer, packing and byte order from the case. Compressed
// formats set only the format ID, the channel count and the sample rate.
ZOAudioStreamDescription fileFormat(const TakeCase& c) {
    AudioStreamBasicDescription d;
    d.mFormatID = c.formatID;
    d.mChannelsPerFrame = c.channels;
    if (c.formatID == kAudioFormatLinearPCM) {
        d.mFormatFlags = (c.isFloat ? kAudioFormatFlagIsFloat : 0x4u) | kAudioFormatFlagIsPacked |
                         (c.bigEndian ? 0x2u : 0u);
        d.mBitsPerChannel = c.bits;
    } else {
        d.mSampleRate = kRate;
    }
    return ZOAudioStreamDescription(d);
}

struct ChildTask {
    QString store;
    QString take;
    int caseIndex = -1;
};

// Splits the variable into store path, take path and case index. Anything other than three lines,
// including an unset variable, gives caseIndex −1, which marks an ordinary test run.
ChildTask childTask() {
    const QStringList parts =
        QString::fromLocal8Bit(std::getenv(kChildVariable)).split(QLatin1Char('\n'));
    if (parts.size() != 3)
        return {};
    return {parts[0], parts[1], parts[2].toInt()};
}

class RecorderCutByACrash : public ::testing::TestWithParam<TakeCase> {};

// The child: records a take as the recorder window does (listed as in progress before the first
// frame), hands every frame to the file, says so, and waits to be killed with the take open.
TEST(RecorderCutByACrashChild, RecordsUntilKilled) {
    const ChildTask task = childTask();
    if (task.caseIndex < 0)
        GTEST_SKIP() << "run by RecorderCutByACrash as its child";
    const TakeCase& c = kCases[task.caseIndex];
    KORecordingsStore store(task.store);
    const std::vector<std::int32_t> map =
        c.channels == 1 ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{0, 1};
    KORecorder recorder(task.take, c.type, map, 0, clientFormat(), fileFormat(c));
    // The take is listed as in progress before any frame is recorded, so a kill at any point
    // leaves an entry for the next start to find.
    ASSERT_TRUE(store.beginTake(task.take));
    constexpr std::uint32_t kBlock = 512;
    // Mono cases still feed two inputs; their channel map {0} takes only the first.
    std::vector<float> samples[kInputs] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    AudioBuffer entries[kInputs];
    AudioBufferList list;
    list.mNumberBuffers = kInputs;
    list.mBuffers = entries;
    for (std::uint64_t done = 0; done < kFrames;) {
        const auto frames = std::uint32_t(std::min<std::uint64_t>(kBlock, kFrames - done));
        for (std::uint32_t k = 0; k < kInputs; ++k) {
            for (std::uint32_t i = 0; i < frames; ++i)
                samples[k][i] = sampleAt(done + i, k, c.bits);
            // Each buffer is one non-interleaved channel of frames × 4 bytes of float.
            entries[k] = {1, frames * 4, samples[k].data()};
        }
        recorder.Process(&list, frames);
        ASSERT_FALSE(recorder.WriteFailed());
        done += frames;
        // Never further ahead of the writer than its ring holds.
        while (done - recorder.FramesPassedToFile() > 48000 && !recorder.WriterCaughtUp())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits until the writer has caught up with everything passed to it before the parent is told.
    while (!recorder.WriterCaughtUp())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The leading newline keeps the marker on its own line after gtest's output, and the flush
    // lets it reach the parent at once.
    std::printf("\nall frames written\n");
    std::fflush(stdout);
    // Sleeps forever so the kill finds the take still open, with a header last updated before the
    // final frames.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_P(RecorderCutByACrash, IsListedAtTheNextStartWithItsHeaderMendedToTheFramesOnDisk) {
    const TakeCase& c = GetParam();
    // Finds the case's index by name; the child uses that index to pick the same entry from
    // kCases.
    int index = 0;
    while (std::strcmp(kCases[index].name, c.name) != 0)
        ++index;
    const QString folder = koru::test::testRoot() + "/cut-takes/" + c.name;
    // Clears the folder first so the store and take start empty, since the store must then hold
    // exactly one entry.
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString storePath = folder + "/recordings.plist";
    const QString take = folder + "/Take." + extensionOf(c);

    koru::test::ChildProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildVariable, storePath + "\n" + take + "\n" + QString::number(index));
    ASSERT_TRUE(child.start(QCoreApplication::applicationFilePath(),
                            {"--gtest_filter=RecorderCutByACrashChild.RecordsUntilKilled"},
                            environment));
    // A gate, not a time: the child says when every frame is on disk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Stops waiting when the marker appears, when the child exits or after three minutes; the
    // assert below then fails with the child's output.
    while (!child.output().contains("all frames written") && child.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(child.output().contains("all frames written")) << child.output().toStdString();
    child.kill();
    // The size at the kill is the reference for the whole-frame check further down.
    const qint64 sizeAtKill = QFileInfo(take).size();
    // The appended bytes act as a frame cut part-way, which recovery must trim.
    if (c.partialBytes > 0) {
        QFile file(take);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(QByteArray(int(c.partialBytes), '\x55')), qint64(c.partialBytes));
    }

    // The next start, in a decimal-comma locale where there is one.
    {
        // Opening the store is what a next start does; recoverCutTakes reports each cut take and
        // repairs it.
        koru::test::ScopedLocale locale("de_DE.UTF-8");
        KORecordingsStore store(storePath);
        ASSERT_EQ(store.count(), 1);
        EXPECT_TRUE(store.inProgressAt(0));
        const std::vector<KORecordingsStore::CutTake> found = store.recoverCutTakes();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].path, QFileInfo(take).absoluteFilePath());
        EXPECT_TRUE(found[0].fileThere);
        EXPECT_TRUE(store.recoverCutTakes().empty()) << "said once, not at every call";
        // Compressed formats have no fixed frame size, so they are reported as not repairable,
        // with a reason.
        if (c.frameBytes == 0) {
            EXPECT_EQ(found[0].repair.outcome, CutTakeRepair::Outcome::NotRepairable);
            EXPECT_FALSE(found[0].repair.why.empty());
        } else {
            EXPECT_EQ(found[0].repair.outcome, CutTakeRepair::Outcome::Repaired)
                << found[0].repair.why;
            EXPECT_EQ(found[0].repair.frames, kFrames);
        }
    }
    for (const char* localeName : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale locale(localeName);
        if (!locale.active())
            continue;
        SCOPED_TRACE(localeName);
        // A fresh store in each locale shows that the crash and damage marks were saved, not
        // merely held in memory.
        const KORecordingsStore store(storePath);
        ASSERT_EQ(store.count(), 1);
        EXPECT_TRUE(store.endedByCrashAt(0));
        EXPECT_FALSE(store.inProgressAt(0));
        EXPECT_EQ(store.damagedAt(0), c.frameBytes == 0);
        // For PCM the file must end at its size at the kill, plus one pad byte when the audio
        // length is odd, and the appended partial frame must be gone. kFrames is 302221, so
        // wav8Mono has 302221 × 1 bytes of audio, an odd count that adds one byte, while wav16 has
        // 302221 × 4 bytes and adds none.
        if (c.frameBytes == 0)
            continue;
        // Whole frames only: the part frame is gone, nothing else.
        EXPECT_EQ(QFileInfo(take).size(), sizeAtKill + qint64(kFrames * c.frameBytes % 2));
        auto reader = koru::platform::AudioFileReader::open(take.toStdString());
        ASSERT_EQ(reader->frames(), std::int64_t(kFrames));
        ASSERT_EQ(reader->channels(), int(c.channels));
        EXPECT_EQ(reader->sampleRate(), kRate);
        // Reads chunks of 8192 interleaved frames and compares every sample exactly with the
        // pattern, counting mismatches so that one expectation reports them all.
        std::vector<float> chunk(8192 * std::size_t(c.channels));
        std::uint64_t at = 0;
        std::uint64_t wrong = 0;
        for (std::int64_t got; (got = reader->read(chunk.data(), 8192)) > 0;)
            for (std::int64_t i = 0; i < got; ++i, ++at)
                for (std::uint32_t k = 0; k < c.channels; ++k)
                    wrong += chunk[std::size_t(i) * c.channels + k] != sampleAt(at, k, c.bits);
        // at must equal kFrames, so the reader ended neither early nor late.
        EXPECT_EQ(at, kFrames);
        EXPECT_EQ(wrong, 0u);
    }
}

// Creates one test per case, named by the case name.
INSTANTIATE_TEST_SUITE_P(EveryFormatTheRecorderWrites, RecorderCutByACrash,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
