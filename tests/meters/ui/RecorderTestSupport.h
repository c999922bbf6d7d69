#pragma once

#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "meters/ui/KORecordingsList.h"
#include "platform/audio/DeviceRegistry.h"
#include "support/InputAway.h"
#include "support/ProgramAudioDevice.h"
#include "support/TestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace koru::test {

// The program's audio device on a manually pumped virtual input: four channels of known
// constant values, so a file shows which input each of its channels took.
class RecorderInput {
public:
    static constexpr double kRate = 48000.0;
    static constexpr std::uint32_t kBufferFrames = 1024;
    static constexpr float kValues[4] = {0.5f, -0.25f, 0.0f, 0.75f};

    static RecorderInput& shared() {
        static auto* input = new RecorderInput;
        return *input;
    }

    // Each buffer is followed by a whole collector pass.
    void pump(std::uint32_t buffers) { pumpInput(mDevice, buffers); }
    static void pumpInput(std::uint32_t device, std::uint32_t buffers) {
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        for (std::uint32_t i = 0; i < buffers; ++i) {
            const std::uint64_t before = collector.passCount();
            ASSERT_TRUE(
                programAudioDevice().deviceRegistry().virtualInput(device)->pump(kBufferFrames));
            ASSERT_TRUE(spinUntil([&] {
                return collector.passCount() > before && collector.isIdle();
            })) << "the collector never finished its pass";
        }
    }
    // Blocks made up while the device is away, each followed by a whole collector pass.
    void pumpAway(std::uint32_t buffers) {
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        KOAD* engine = programAudioDevice().getKOAD();
        ASSERT_NE(engine, nullptr);
        for (std::uint32_t i = 0; i < buffers; ++i) {
            const std::uint64_t before = collector.passCount();
            deliverAwayBlock(*engine, kBufferFrames);
            ASSERT_TRUE(spinUntil([&] {
                return collector.passCount() > before && collector.isIdle();
            })) << "the collector never finished its pass";
        }
    }
    std::uint32_t deviceID() const { return mDevice; }

    // Tests that need a tone put one on an input for their own duration. A stream takes its
    // signals when it opens, so the device starts again.
    void setSignal(std::uint32_t channel, const platform::VirtualSignal& signal) {
        programAudioDevice().deviceRegistry().virtualInput(mDevice)->setSignal(channel, signal);
        KOAudioDevice& device = programAudioDevice();
        device.stop();
        device.start();
        EXPECT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
    }
    void restoreSignal(std::uint32_t channel) {
        setSignal(channel, platform::VirtualSignal::constant(kValues[channel]));
    }

private:
    RecorderInput() {
        platform::VirtualInputConfig config;
        config.name = QStringLiteral("Recorder Constants");
        config.channels = 4;
        config.sampleRate = kRate;
        for (float value : kValues)
            config.channelSignals.push_back(platform::VirtualSignal::constant(value));
        config.manual = true;
        mDevice = programAudioDevice().deviceRegistry().addVirtualInput(config);
        KOAudioDevice& device = programAudioDevice();
        device.setAudioObjectID(mDevice);
        device.start();
        EXPECT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
    }
    std::uint32_t mDevice = 0;
};

// Another manually pumped input, a tone on every channel, is the program's device for one test;
// the constants' device comes back after it.
class ScopedToneInput {
public:
    static constexpr double kTone = 1000.0;

    ScopedToneInput(std::uint32_t channels, double rate) {
        RecorderInput::shared();
        platform::VirtualInputConfig config;
        config.name = QStringLiteral("Recorder Tone");
        config.channels = channels;
        config.sampleRate = rate;
        config.channelSignals.assign(channels, platform::VirtualSignal::sine(kTone, 0.5f));
        config.manual = true;
        mDevice = programAudioDevice().deviceRegistry().addVirtualInput(config);
        KOAudioDevice& device = programAudioDevice();
        device.setAudioObjectID(mDevice);
        EXPECT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
        EXPECT_EQ(device.nominalSampleRate(), rate);
    }
    ~ScopedToneInput() {
        programAudioDevice().setAudioObjectID(RecorderInput::shared().deviceID());
        programAudioDevice().deviceRegistry().removeDevice(mDevice);
    }
    void pump(std::uint32_t buffers) { RecorderInput::pumpInput(mDevice, buffers); }

private:
    std::uint32_t mDevice = 0;
};

// The recordings list as the recorder sees it.
class ListedRecordings : public KORecordingsList {
public:
    void addRecording(const QString& path, bool damaged,
                      const std::vector<KORecordingGap>& gapsOfTake, bool lost) override {
        gaps.push_back(gapsOfTake);
        paths << path;
        if (damaged)
            damagedPaths << path;
        if (lost)
            lostPaths << path;
    }
    void addMovedRecording(const QString& from, const QString& to, bool damaged,
                           const std::vector<KORecordingGap>& gapsOfTake) override {
        moves.push_back({from, to});
        addRecording(to.isEmpty() ? from : to, damaged, gapsOfTake, false);
    }
    void takeStarted(const QString& path) override {
        startedPaths << path;
        // The engine enters safe mode as the recorder joins it: before then no frame can come.
        safeModeAtStart.push_back(programAudioDevice().inSafeMode());
    }
    QStringList startedPaths;
    std::vector<bool> safeModeAtStart;
    QStringList paths;
    QStringList damagedPaths;
    QStringList lostPaths;
    std::vector<std::pair<QString, QString>> moves; // begun at, found at (empty: not found)
    std::vector<std::vector<KORecordingGap>> gaps;  // per listed path
};

} // namespace koru::test
