// A session whose device is absent at the start, through the program's own instrument windows:
// the audio settings kept for the device and the instruments restored after them from their
// dictionaries, as a session file is restored.

#include "analysers/ui/AnalyserInstruments.h"
#include "engine/AudioSettingsDictionary.h"
#include "engine/AuxInputWrapper.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "framework/AudioDeviceForwarder.h"
#include "framework/KOInstrumentController.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "meters/RBPatchMatrix.h"
#include "meters/ui/KORecorderController.h"
#include "meters/ui/MeterInstruments.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/plist/PropertyList.h"
#include "shell/InstrumentRegistry.h"
#include "spl/ui/SplInstruments.h"
#include "support/AwayNotice.h"
#include "support/ConstantAuxInputs.h"
#include "support/InstrumentAudioDevices.h"
#include "support/QuietInstrumentDelegate.h"
#include "support/TestSupport.h"
#include "utility/KODistanceFormatter.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using Source = koru::AudioSettingsDictionary::SummingSource;
using koru::AuxInputKind;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

void flushEvents() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Written to a file and read from it, as a session is.
QVariantMap readBack(const QVariantMap& session) {
    const QString path = QDir(koru::test::testRoot()).filePath("awaited-device-session.plist");
    EXPECT_TRUE(PropertyList::write(path, session, PlistFormat::Xml));
    const auto read = PropertyList::read(path);
    EXPECT_TRUE(read.ok()) << read.error.toStdString();
    return read.value.toMap();
}

// Every channel source saved anywhere in an instrument's dictionary, the archives of its models
// included: "<key> <Kind> <Channel>".
void collectSources(const QVariant& value, QStringList& found) {
    if (value.typeId() == QMetaType::QByteArray) {
        const auto archive = PropertyList::parse(value.toByteArray());
        if (archive.ok())
            collectSources(archive.value, found);
        return;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant& entry : value.toList())
            collectSources(entry, found);
        return;
    }
    if (value.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key().endsWith(QStringLiteral(".Source"))) {
            const QVariantMap source = it.value().toMap();
            found << QStringLiteral("%1 %2 %3")
                         .arg(it.key(), source.value(QStringLiteral("Kind")).toString())
                         .arg(source.value(QStringLiteral("Channel")).toLongLong());
        } else {
            collectSources(it.value(), found);
        }
    }
}

QStringList savedSources(const QVariantMap& dictionary) {
    QStringList found;
    collectSources(dictionary, found);
    found.sort();
    return found;
}

// The windows' rate is the test device's, whatever the process's own device runs at.
class SessionDelegate : public koru::test::QuietDelegate {
public:
    double audioDeviceSampleRate() override { return 48000.0; }
};

// The test's audio device is the one the instruments reach while the test runs, as the
// program's is in a run.
class InstalledDevice {
public:
    explicit InstalledDevice(KOAudioDevice& device) : mForwarder(device) {
        koru::framework::InstrumentAudioDevice::setShared(&mForwarder);
    }
    ~InstalledDevice() {
        koru::framework::InstrumentAudioDevice::setShared(&koru::test::processAudioDevice());
    }
    InstalledDevice(const InstalledDevice&) = delete;
    InstalledDevice& operator=(const InstalledDevice&) = delete;

private:
    koru::framework::AudioDeviceForwarder mForwarder;
};

// One chosen channel of a window: its only one, or A or B of a two-channel window.
struct Chosen {
    qint64 channel = -1;
    bool gone = false;
    bool waiting = false;
};

Chosen chosenOf(const KOInstrumentController& window, int side) {
    if (window.isTwoChannelInstrument())
        return side == 0 ? Chosen{window.inChannelA(), window.inChannelAGone(),
                                  window.inChannelAWaiting()}
                         : Chosen{window.inChannelB(), window.inChannelBGone(),
                                  window.inChannelBWaiting()};
    return {window.inputChannel(), window.inputChannelGone(), window.inputChannelWaiting()};
}

void choose(KOInstrumentController& window, int side, std::uint32_t channel) {
    if (!window.isTwoChannelInstrument())
        window.setInputChannel(channel);
    else if (side == 0)
        window.setInChannelA(channel);
    else
        window.setInChannelB(channel);
}

// A session saved on "Late Card" (4 channels) with a signal generator, a file player and a
// summing pair of it, then started on a 2-channel stand-in while the card is unplugged.
class AwaitedDeviceSession : public ::testing::TestWithParam<const char*> {
protected:
    static inline const QString kCard = QStringLiteral("Late Card");
    static inline const QString kGenerator = koru::auxInputTypeName(AuxInputKind::SignalGenerator);
    static inline const QString kPlayer = koru::auxInputTypeName(AuxInputKind::FilePlayer);

    struct SourceCase {
        const char* what;
        Source source;
        bool waits; // else measured on the stand-in meanwhile
    };
    const std::vector<SourceCase> sources = {
        {"the generator's second channel", {kGenerator, 1}, true},
        {"the file player's first channel", {kPlayer, 0}, true},
        {"the summing pair", {QStringLiteral("Summing"), 0}, true},
        {"a card channel beyond the stand-in's", {QStringLiteral("Device"), 3}, true},
        {"a card channel the stand-in has", {QStringLiteral("Device"), 1}, false},
    };
    // The windows of every kind that chooses channels: one-channel ones take each source, the
    // two-channel ones each source on A and the next one on B; the recorder patches them all.
    struct KindCase {
        const char* className;
        int sides;
    };
    const std::vector<KindCase> kinds = {
        {"KOFFTController", 1},
        {"KOSplController", 1},
        {"KOGoniometerController", 2},
        {"KOTransferController", 2},
    };
    struct Window {
        std::size_t kind;
        std::size_t source; // A's; B takes the next one
        std::unique_ptr<KOInstrumentController> controller;
        const SourceCase& on(const std::vector<SourceCase>& all, int side) const {
            return all[(source + std::size_t(side)) % all.size()];
        }
    };

    AwaitedDeviceSession() {
        // Made at the program's start, before any window can hear of its units.
        KODistanceFormatter::sharedDistanceFormatter();
        koru::registerAnalyserInstruments(registry, koru::test::installedAudioDevice());
        koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
        koru::registerSplInstruments(registry, koru::test::installedAudioDevice());
        standIn = addInput(QStringLiteral("Stand-In"), 2);
    }
    ~AwaitedDeviceSession() override {
        quit();
        for (const std::uint32_t id : {standIn, card})
            if (id != 0)
                devices.removeDevice(id);
    }

    std::uint32_t addInput(const QString& name, std::uint32_t channels) {
        koru::platform::VirtualInputConfig config;
        config.name = name;
        config.channels = channels;
        config.sampleRate = 48000.0;
        config.channelSignals.assign(channels, koru::platform::VirtualSignal::constant(0.5f));
        config.manual = true;
        return devices.addVirtualInput(config);
    }
    void plugInTheCard() { card = addInput(kCard, 4); }
    void unplugTheCard() {
        devices.removeDevice(card);
        card = 0;
    }

    // A run of KORU on `id`: its device with the generator and player of constants.
    void startOn(std::uint32_t id) {
        device = std::make_unique<KOAudioDevice>(devices);
        const auto constants = [](AuxInputKind kind, float left, float right, QString name) {
            koru::AuxInputWrapperFactory factory;
            factory.create = [=] {
                return std::make_unique<koru::test::ConstantPairWrapper>(kind, left, right, name);
            };
            factory.createWithDictionary = [=](const QVariantMap&) {
                return std::make_unique<koru::test::ConstantPairWrapper>(kind, left, right, name);
            };
            return factory;
        };
        device->setAuxInputWrapperFactory(
            AuxInputKind::SignalGenerator,
            constants(AuxInputKind::SignalGenerator, -0.625f, 0.875f, QStringLiteral("Generator")));
        device->setAuxInputWrapperFactory(
            AuxInputKind::FilePlayer,
            constants(AuxInputKind::FilePlayer, 0.125f, 0.375f, QStringLiteral("Player")));
        device->createAudioDevice(id);
        installed.emplace(*device);
    }
    // The windows close and the device goes, as at a quit.
    void quit() {
        for (Window& window : windows)
            window.controller.reset();
        recorder.reset();
        flushEvents();
        installed.reset();
        device.reset();
    }

    // The session as a quit writes it, read back from its file.
    QVariantMap session() const {
        QVariantList instruments;
        for (const Window& window : windows)
            instruments << window.controller->dictionaryRepresentation();
        instruments << recorder->dictionaryRepresentation();
        return readBack({{QStringLiteral("AudioSettings"), device->dictionaryRepresentation()},
                         {QStringLiteral("Instruments"), instruments}});
    }
    // The audio settings first, then the instruments, as a session is restored.
    void restore(const QVariantMap& saved) {
        device->loadSettingsFromDictionary(saved.value(QStringLiteral("AudioSettings")));
        flushEvents();
        const QVariantList instruments = saved.value(QStringLiteral("Instruments")).toList();
        ASSERT_EQ(instruments.size(), qsizetype(windows.size() + 1));
        for (std::size_t k = 0; k < windows.size(); ++k) {
            windows[k].controller =
                registry.createFromDictionary(instruments[qsizetype(k)].toMap(), &delegate);
            ASSERT_NE(windows[k].controller, nullptr) << kinds[windows[k].kind].className;
        }
        auto reopened = registry.createFromDictionary(instruments.back().toMap(), &delegate);
        recorder.reset(dynamic_cast<KORecorderController*>(reopened.release()));
        ASSERT_NE(recorder, nullptr);
    }

    // Blocks of `id`, each followed by a whole pass of the collector (which the meters read
    // their outages in).
    void pump(std::uint32_t id) {
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        for (int i = 0; i < 3; ++i) {
            const std::uint64_t before = collector.passCount();
            ASSERT_TRUE(devices.virtualInput(id)->pump(1024));
            ASSERT_TRUE(koru::test::spinUntil([&] {
                return collector.passCount() > before && collector.isIdle();
            })) << "the collector never finished its pass";
        }
    }
    static std::vector<std::int32_t> channelsOf(KOAudioDevice& on,
                                                const std::vector<SourceCase>& all) {
        std::vector<std::int32_t> channels;
        for (const SourceCase& c : all) {
            const std::optional<std::uint32_t> channel = on.channelOfSource(c.source);
            channels.push_back(channel ? std::int32_t(*channel) : -1);
        }
        return channels;
    }

    // Each channel waits for the card, or is measured on the stand-in; no window shows a
    // measurement of a waiting one (each says the device is away), and the recorder's entries
    // of waiting ones record silence flagged as such.
    void expectWaiting() {
        ASSERT_EQ(device->audioObjectID(), standIn);
        ASSERT_EQ(device->awaitedDeviceName(), std::optional<QString>(kCard));
        device->start();
        pump(standIn);
        for (Window& window : windows) {
            KOInstrumentController& controller = *window.controller;
            SCOPED_TRACE(kinds[window.kind].className);
            bool anyWaits = false;
            for (int side = 0; side < kinds[window.kind].sides; ++side) {
                const SourceCase& c = window.on(sources, side);
                SCOPED_TRACE(c.what);
                const Chosen chosen = chosenOf(controller, side);
                EXPECT_EQ(chosen.waiting, c.waits);
                EXPECT_EQ(chosen.gone, c.waits) << "a waiting channel reads nothing";
                if (!c.waits) {
                    EXPECT_EQ(chosen.channel, qint64(*device->channelOfSource(c.source)));
                }
                anyWaits |= c.waits;
            }
            EXPECT_EQ(controller.inputOutage(), (ChannelOutage{anyWaits, false}))
                << "away, never a removed source";
            controller.updateInputAwayOverlay();
            EXPECT_EQ(koru::test::awayNoticeWords(controller),
                      koru::test::awayNoticeWordsFor(ChannelOutage{anyWaits, false}));
        }
        std::vector<std::int32_t> map;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            SCOPED_TRACE(sources[k].what);
            EXPECT_EQ(recorder->patchMatrix()->sourceAwaitedAtIndex(std::uint32_t(k)),
                      sources[k].waits);
            map.push_back(sources[k].waits
                              ? RBPatchMatrix::kRemovedChannel
                              : std::int32_t(*device->channelOfSource(sources[k].source)));
        }
        EXPECT_EQ(recorder->patchMatrix()->channelMap(std::uint32_t(sources.size())), map);
        // It records as many channels as the stand-in has, and says which of them wait.
        EXPECT_EQ(recorder->numberChannels(), device->totalNumberChannels());
        EXPECT_EQ(recorder->patchNotice(), QStringLiteral("File channels 1\u20132 wait for "
                                                          "\u201CLate Card\u201D and record "
                                                          "silence until it is there."));
    }

    // Every channel is on its source again, measured, and the recorder's patch is whole.
    void expectFollowing() {
        ASSERT_EQ(device->audioObjectID(), card);
        ASSERT_EQ(device->awaitedDeviceName(), std::nullopt);
        const std::vector<std::int32_t> onTheCard = channelsOf(*device, sources);
        ASSERT_EQ(std::count(onTheCard.begin(), onTheCard.end(), -1), 0)
            << "the card's settings are restored";
        pump(card);
        for (Window& window : windows) {
            KOInstrumentController& controller = *window.controller;
            SCOPED_TRACE(kinds[window.kind].className);
            for (int side = 0; side < kinds[window.kind].sides; ++side) {
                const SourceCase& c = window.on(sources, side);
                SCOPED_TRACE(c.what);
                const Chosen chosen = chosenOf(controller, side);
                EXPECT_FALSE(chosen.gone);
                EXPECT_FALSE(chosen.waiting);
                EXPECT_EQ(chosen.channel, qint64(*device->channelOfSource(c.source)));
            }
            EXPECT_EQ(controller.inputOutage(), ChannelOutage{});
            controller.updateInputAwayOverlay();
            EXPECT_FALSE(controller.inputAwayShown());
        }
        EXPECT_EQ(recorder->numberChannels(), sources.size());
        EXPECT_EQ(recorder->patchMatrix()->channelMap(std::uint32_t(sources.size())), onTheCard);
        EXPECT_EQ(recorder->patchNotice(), QString());
    }

    koru::platform::DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    koru::InstrumentRegistry registry;
    SessionDelegate delegate;
    std::uint32_t standIn = 0;
    std::uint32_t card = 0;
    std::unique_ptr<KOAudioDevice> device;
    std::optional<InstalledDevice> installed;
    std::vector<Window> windows;
    std::unique_ptr<KORecorderController> recorder;
};

} // namespace

// The windows' channels on what KORU keeps for the absent card (its generator, file player and
// summing pair, a card channel beyond the stand-in's) wait for it: each says the device is away,
// is saved as its source (never as removed), and follows its source once the card is there,
// whether it comes in the same run or after a quit and another start without it; the recorder's
// patch is whole again. A channel the stand-in has is measured there meanwhile.
TEST_P(AwaitedDeviceSession, EveryWindowsChannelWaitsForTheCardAndFollowsItsSourceWhenItComes) {
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active())
            GTEST_SKIP() << GetParam() << " is not installed";
    }
    for (const bool quitMeanwhile : {false, true}) {
        SCOPED_TRACE(quitMeanwhile ? "a quit and another start before the card comes"
                                   : "the card comes in the same run");
        windows.clear();
        plugInTheCard();
        startOn(card);
        device->addSignalGenerator();
        device->addFilePlayer();
        device->addSummingChannel();
        device->setSummingTableValue(3, "cha", 0);
        device->setSummingTableValue(4, "chb", 0);
        const std::vector<std::int32_t> onTheCard = channelsOf(*device, sources);
        ASSERT_EQ(std::count(onTheCard.begin(), onTheCard.end(), -1), 0);
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            for (std::size_t source = 0; source < sources.size(); ++source) {
                Window window{
                    kind, source,
                    registry.createNew(QString::fromLatin1(kinds[kind].className), &delegate)};
                ASSERT_NE(window.controller, nullptr) << kinds[kind].className;
                for (int side = 0; side < kinds[kind].sides; ++side)
                    choose(*window.controller, side,
                           *device->channelOfSource(window.on(sources, side).source));
                windows.push_back(std::move(window));
            }
        }
        auto made = registry.createNew(QStringLiteral("KORecorderController"), &delegate);
        recorder.reset(dynamic_cast<KORecorderController*>(made.release()));
        ASSERT_NE(recorder, nullptr);
        recorder->setNumberChannels(std::uint32_t(sources.size()));
        for (std::size_t k = 0; k < sources.size(); ++k)
            recorder->patchMatrix()
                ->patchItemAtIndex(std::uint32_t(k))
                ->setChannelNumber(onTheCard[k]);
        const QVariantMap saved = session();
        const QVariantList savedInstruments = saved.value(QStringLiteral("Instruments")).toList();
        for (const QVariant& instrument : savedInstruments.mid(0, qsizetype(windows.size())))
            ASSERT_FALSE(savedSources(instrument.toMap()).isEmpty());
        const QVariantMap savedPatch =
            savedInstruments.back().toMap().value(QStringLiteral("Recorder.PatchMatrix")).toMap();

        quit();
        unplugTheCard();
        startOn(standIn);
        restore(saved);
        expectWaiting();

        // Saved meanwhile, every window keeps its sources, and the recorder its whole patch.
        const QVariantMap meanwhile = session();
        const QVariantList instruments = meanwhile.value(QStringLiteral("Instruments")).toList();
        for (qsizetype k = 0; k < instruments.size(); ++k) {
            SCOPED_TRACE(
                instruments[k].toMap().value("InstrumentController.Name").toString().toStdString());
            EXPECT_EQ(savedSources(instruments[k].toMap()),
                      savedSources(savedInstruments[k].toMap()));
        }
        const QVariantMap patch =
            instruments.back().toMap().value(QStringLiteral("Recorder.PatchMatrix")).toMap();
        for (const char* key : {"Patching.Array", "Patching.Sources"})
            EXPECT_EQ(patch.value(key).toList().mid(0, qsizetype(sources.size())),
                      savedPatch.value(key).toList().mid(0, qsizetype(sources.size())))
                << key;
        EXPECT_EQ(instruments.back().toMap().value("Recorder.NumChannels").toLongLong(),
                  qint64(sources.size()));

        if (quitMeanwhile) {
            quit();
            startOn(standIn);
            restore(meanwhile);
            expectWaiting();
        }
        plugInTheCard();
        flushEvents();
        expectFollowing();
        quit();
        unplugTheCard();
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, AwaitedDeviceSession, ::testing::Values(nullptr, "de_DE.UTF-8"));
