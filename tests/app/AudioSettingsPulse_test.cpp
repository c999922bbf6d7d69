#include "AudioSettingsWindowTestSupport.h"

#include "engine/ui/KOSignalGeneratorWrapper.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/VirtualSignal.h"
#include "platform/plist/PropertyList.h"
#include "support/PrivatePulseServer.h"
#include "support/TestSupport.h"
#include "zotools/ui/ZOAudioInputDevicePopUpButton.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using koru::platform::AudioBackend;
using koru::platform::DeviceRegistry;

constexpr double kToneHz = 1000.0;
constexpr std::uint32_t kFFTSize = 8192;

// A PulseAudio server of the test's own (a null sink and a 1 kHz sine source, in a private
// runtime folder) that this process's device list reads through the pulse back-end, and a
// stand-in for the server's mixer on PATH that leaves a mark when started.
class AudioSettingsOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!koru::test::PrivatePulseServer::installed())
            GTEST_SKIP() << "pulseaudio is not installed: the pulse back-end is not tested";
        const QString failure = mServer.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

        // The mixer's stand-in.
        mPath = qgetenv("PATH");
        QFile mixer(QDir(mPrograms.path()).filePath(QStringLiteral("pavucontrol")));
        ASSERT_TRUE(mixer.open(QIODevice::WriteOnly));
        mixer.write(QStringLiteral("#!/bin/sh\necho started > \"%1\"\n").arg(mixerMark()).toUtf8());
        mixer.close();
        mixer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", mPrograms.path().toUtf8() + ":" + mPath);

        mDevices = std::make_unique<DeviceRegistry>(AudioBackend::Pulse);
    }

    void TearDown() override {
        if (!mPath.isNull())
            qputenv("PATH", mPath);
        mDevices.reset();
        mServer.kill();
    }

    QString mixerMark() const { return QDir(mPrograms.path()).filePath("mixer.started"); }

    std::uint32_t sineSource() { return koru::test::PrivatePulseServer::sineSource(*mDevices); }

    QTemporaryDir mPrograms;
    koru::test::PrivatePulseServer mServer;
    QByteArray mPath;
    std::unique_ptr<DeviceRegistry> mDevices; // the server's devices, listed by the test's own
};

TEST_F(AudioSettingsOnPulse, ChoosingTheServersSineSourceInTheWindowShowsItsToneInTheEngine) {
    const std::uint32_t source = sineSource();
    ASSERT_NE(source, 0u) << "the sine source is not listed";
    DeviceRegistry& registry = *mDevices;
    // A start on a silent input of our own, so the tone can only come from the server.
    koru::platform::VirtualInputConfig quiet;
    quiet.name = QStringLiteral("Quiet Input");
    quiet.channels = 1;
    quiet.channelSignals = {koru::platform::VirtualSignal::silence()};
    quiet.manual = true;
    const std::uint32_t silent = registry.addVirtualInput(quiet);

    {
        // Outlives the engine that feeds it.
        KOSpectrumAnalyzer analyzer(kFFTSize, koru::platform::fourCC("hann"));
        koru::test::AudioSettingsApp world(QStringLiteral("pulse-settings"), registry);
        world.start();
        KOAudioSettingsWindow& window = world.window();
        ZOAudioInputDevicePopUpButton& devices = *window.audioInPopUpButton();
        ASSERT_TRUE(koru::test::chooseInPopUpByData(devices, silent));
        koru::test::flushEvents();
        ASSERT_EQ(world.device->audioObjectID(), silent);
        // A virtual input has no mixer of its own.
        EXPECT_TRUE(window.audioConfigurationAppButton()->isHidden());

        world.device->getKOAD()->AddClient(&analyzer);
        analyzer.SetChannel(0);

        ASSERT_TRUE(koru::test::chooseInPopUpByData(devices, source));
        koru::test::flushEvents();
        EXPECT_EQ(world.device->audioObjectID(), source);
        EXPECT_TRUE(world.device->UID().startsWith(QStringLiteral("pulse:")));
        EXPECT_EQ(devices.selectedObjectID(), source);
        EXPECT_TRUE(world.alerts->shown.empty()) << world.alerts->titles().join('|').toStdString();

        // Spectra of the server's audio only: the quiet input is never pumped.
        ASSERT_TRUE(koru::test::spinUntil([&] { return analyzer.Analyses() >= 4; }, 20000))
            << "the engine analysed " << analyzer.Analyses() << " blocks of the sine source";
        const std::vector<float> spectrum = koru::test::spectrumOf(analyzer);
        const double rate = world.device->nominalSampleRate();
        const double peakHz = koru::test::peakBin(spectrum) * rate / kFFTSize;
        EXPECT_LT(std::abs(peakHz - kToneHz), rate / kFFTSize)
            << "peak at " << peakHz << " Hz, rate " << rate;
        EXPECT_GT(spectrum[koru::test::peakBin(spectrum)], 0.01f);

        // The server's mixer is the device's configuration program.
        QPushButton& mixer = *window.audioConfigurationAppButton();
        EXPECT_FALSE(mixer.isHidden());
        EXPECT_FALSE(mixer.icon().isNull());
        QTest::mouseClick(&mixer, Qt::LeftButton);
        EXPECT_TRUE(koru::test::spinUntil([&] { return QFile::exists(mixerMark()); }, 10000))
            << "the mixer was not started";

        world.device->getKOAD()->RemoveClient(&analyzer);
    }
    registry.removeDevice(silent);
}

// The session of a generator measured through the monitor of the null sink it plays on, started
// while the sink is not loaded: the server's own default input stands in, the generator is kept
// (not played elsewhere) and the settings are saved as they were; the sink loaded again, KORU
// measures its monitor and the generator plays on the sink again, its mute item with it.
TEST_F(AudioSettingsOnPulse, AGeneratorOnANullSinkLoadedLateComesBackWithIt) {
    DeviceRegistry& registry = *mDevices;
    const QString monitorUid = QStringLiteral("pulse:") + mServer.monitorSourceName();
    const QString sinkUid = QStringLiteral("pulse:") + mServer.sinkName();
    const auto listed = [&](const QString& uid) {
        return koru::test::spinUntil([&] { return registry.deviceForUID(uid) != 0; }, 10000);
    };
    const auto gone = [&](const QString& uid) {
        return koru::test::spinUntil([&] { return registry.deviceForUID(uid) == 0; }, 10000);
    };
    ASSERT_TRUE(listed(monitorUid)) << "the monitor of the null sink is not listed";
    // The generator plays on the server's default output, the null sink.
    std::vector<koru::platform::AudioOutputUnit*> outputs;
    const auto withGenerator = [&](koru::test::AudioSettingsApp& world) {
        const auto make = [&outputs, &registry, &world](const QVariantMap& settings) {
            KOSignalGeneratorWrapper::Options options;
            auto output = std::make_unique<koru::platform::AudioOutputUnit>(registry);
            outputs.push_back(output.get());
            options.output = std::move(output);
            options.defaults = &world.defaults;
            options.engineSampleRate = world.device->nominalSampleRate();
            auto made = std::make_unique<KOSignalGeneratorWrapper>(std::move(options));
            made->loadSettingsFromDictionary(settings);
            return made;
        };
        koru::AuxInputWrapperFactory generators;
        generators.create = [make] { return make({}); };
        generators.createWithDictionary = make;
        world.device->setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator, generators);
    };

    QVariantMap saved;
    {
        koru::test::AudioSettingsApp world(QStringLiteral("pulse-late-sink-1"), registry);
        withGenerator(world);
        world.start();
        ASSERT_TRUE(world.device->chooseAudioObjectID(registry.deviceForUID(monitorUid)));
        world.device->addSignalGenerator();
        ASSERT_NE(world.device->signalGenerator(), nullptr);
        saved = world.app->audioSettingsDictionary();
        ASSERT_EQ(saved.value(QStringLiteral("AudioDevice.UID")).toString(), monitorUid);
    }

    ASSERT_TRUE(mServer.pactl({"unload-module", "module-null-sink"}));
    ASSERT_TRUE(gone(monitorUid)) << "the monitor is still listed";
    koru::test::AudioSettingsApp world(QStringLiteral("pulse-late-sink-2"), registry);
    withGenerator(world);
    world.start();
    const std::uint32_t standIn = world.device->audioObjectID();
    world.app->loadAudioSettings(saved);
    koru::test::flushEvents();
    EXPECT_EQ(world.device->audioObjectID(), standIn);
    EXPECT_EQ(world.device->signalGenerator(), nullptr);
    EXPECT_FALSE(world.window().toggleSigGenMuteItem()->isEnabled());
    EXPECT_TRUE(world.window().awaitedDeviceLabel()->isVisible());
    EXPECT_EQ(koru::platform::PropertyList::serialize(world.app->audioSettingsDictionary(),
                                                      koru::platform::PlistFormat::Xml),
              koru::platform::PropertyList::serialize(saved, koru::platform::PlistFormat::Xml));

    ASSERT_TRUE(mServer.pactl(
        {"load-module", "module-null-sink", QStringLiteral("sink_name=") + mServer.sinkName()}));
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return world.device->audioObjectID() == registry.deviceForUID(monitorUid); }, 10000))
        << "KORU never moved to the monitor";
    koru::test::flushEvents();
    auto* generator = dynamic_cast<KOSignalGeneratorWrapper*>(world.device->signalGenerator());
    ASSERT_NE(generator, nullptr);
    EXPECT_TRUE(world.window().toggleSigGenMuteItem()->isEnabled());
    EXPECT_FALSE(world.window().awaitedDeviceLabel()->isVisible());
    ASSERT_FALSE(outputs.empty());
    const auto playsOn = registry.device(outputs.back()->currentDevice());
    ASSERT_TRUE(playsOn.has_value());
    EXPECT_EQ(playsOn->uid, sinkUid);
    EXPECT_TRUE(koru::test::spinUntil([&] { return outputs.back()->isRunning(); }, 10000));
}

} // namespace
