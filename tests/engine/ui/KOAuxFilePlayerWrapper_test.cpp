/*
 * Tests the file-player wrapper through injected services: an alert presenter that records each
 * alert instead of showing it, and an output factory that hands out manual outputs the test pulls
 * frames from. Loaded audio goes from a file in a temporary folder through loadFile to the player
 * unit. The test pulls the output, and Render then copies the audio into engine channels, which
 * the test reads back. The fixture shares two lists across each test: mAlerts gathers every alert
 * raised, and mOutputs holds every playable output made. Most tests call waitUntilIdle before
 * pulling frames or refreshing the view, so they read settled player state. The second namespace
 * writes WAV and AIFF headers byte by byte to test the sample-rate checks at load.
 */
#include "engine/ui/KOAuxFilePlayerWrapper.h"

#include "engine/EngineTestSupport.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "engine/ui/FilePlayerView.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/plist/PropertyList.h"
#include "support/TestAudioFiles.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <sys/stat.h>

using koru::test::ManualOutput;

namespace {

// Records each alert and answers Default at once, so no modal run blocks a test; tests then check
// how many alerts came and what they said.
class ScriptedAlerts : public koru::AlertPresenter {
public:
    Response runModal(const koru::Alert& alert) override {
        shown.push_back(alert);
        return Response::Default;
    }
    // Alerts in the order they were raised; tests clear it or count it.
    std::vector<koru::Alert> shown;
};

// An output that refuses the player's format, as a missing or forbidden output unit would.
class RefusingOutput : public ManualOutput {
public:
    // Uses the same rate as the ordinary outputs, so only the refused stream format makes this
    // output differ.
    RefusingOutput() : ManualOutput(48000.0, true) {}
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const void* data, std::uint32_t size) override {
        // Only the stream format is refused; every other property goes to the base class, so
        // creation fails exactly where the player's format is set.
        if (id == kAudioUnitProperty_StreamFormat) {
            return kAudioUnitErr_FormatNotSupported;
        }
        return ManualOutput::setProperty(id, scope, element, data, size);
    }
};

class FilePlayerWrapperTest : public ::testing::Test {
protected:
    // With refuse set, every output made is a RefusingOutput and is not recorded, so mOutputs
    // lists only outputs that can play. All services made here share mAlerts, so alerts from every
    // wrapper or device built with them land in one list.
    KOAuxFilePlayerWrapper::Services services(bool refuse = false) {
        KOAuxFilePlayerWrapper::Services made;
        made.alerts = mAlerts;
        // Ownership of the output passes to the caller through the unique_ptr; mOutputs keeps only
        // a raw pointer, usable while its owner lives.
        made.output = [this, refuse]() -> std::unique_ptr<koru::platform::AudioUnitInstance> {
            if (refuse) {
                return std::make_unique<RefusingOutput>();
            }
            auto output = std::make_unique<ManualOutput>(48000.0, true);
            mOutputs.push_back(output.get());
            return output;
        };
        return made;
    }

    // Writes 16-bit PCM WAV at 48000 Hz with two ramp channels; a write failure is flagged with
    // EXPECT but the path is returned anyway, so the test's own load check then fails.
    QString writeRamps(const QString& name, std::int64_t frames) {
        const QString path = mFolder.filePath(name);
        EXPECT_TRUE(koru::test::writeSoundFile(path.toStdString(), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                               koru::test::ramps(48000, frames, 2)));
        return path;
    }

    // Reads the volume from the player unit itself, the gain the audio actually gets, rather than
    // what the controls show.
    static float outputVolume(KOAuxFilePlayerWrapper& wrapper) {
        return wrapper.filePlayer()->Volume();
    }

    // Removed with its files when the fixture is destroyed, so each test starts from an empty
    // folder.
    QTemporaryDir mFolder;
    std::shared_ptr<ScriptedAlerts> mAlerts = std::make_shared<ScriptedAlerts>();
    std::vector<ManualOutput*> mOutputs;
};

// A new player starts at full gain: unit volume 1.0, slider at its maximum, text "0.0 dB". Channel
// indices 0 and 1 get numbered names and index 2 falls back to the plain name.
TEST_F(FilePlayerWrapperTest, ANewPlayerShowsItsWindowWithThePlayerViewAt0dB) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    ASSERT_NE(wrapper, nullptr);
    ASSERT_NE(wrapper->filePlayer(), nullptr);
    // The aux input the engine sees is the file player itself, not a separate object.
    EXPECT_EQ(wrapper->auxInput(), wrapper->filePlayer());
    EXPECT_TRUE(wrapper->isWindowVisible());
    EXPECT_EQ(wrapper->window()->objectName(), QStringLiteral("fileplayer"));
    EXPECT_EQ(wrapper->window()->windowTitle(), QStringLiteral("File Player"));
    EXPECT_EQ(wrapper->scrollView()->widget(), wrapper->playerView());
    EXPECT_EQ(outputVolume(*wrapper), 1.0f);
    EXPECT_EQ(wrapper->volumeSlider()->value(), wrapper->volumeSlider()->maximum());
    EXPECT_EQ(wrapper->volumeTextField()->text(), QStringLiteral("0.0 dB"));
    EXPECT_EQ(wrapper->filePlayer()->Name(0), QStringLiteral("File Player 1"));
    EXPECT_EQ(wrapper->filePlayer()->Name(1), QStringLiteral("File Player 2"));
    EXPECT_EQ(wrapper->filePlayer()->Name(2), QStringLiteral("File Player"));
}

// Showing the window twice must reuse the player: a single entry in mOutputs proves the output
// factory ran only once.
TEST_F(FilePlayerWrapperTest, ShowingTheWindowAgainKeepsTheOnePlayerAndItsView) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    KOAuxInFilePlayer* player = wrapper->filePlayer();
    koru::FilePlayerView* view = wrapper->playerView();
    wrapper->showWindow(nullptr);
    wrapper->showWindow(nullptr);
    EXPECT_EQ(wrapper->filePlayer(), player);
    EXPECT_EQ(wrapper->playerView(), view);
    EXPECT_EQ(mOutputs.size(), 1u);
}

// When the output refuses the format, both make and makeWithDictionary return nullptr, and each
// attempt raises exactly one alert with the same texts.
TEST_F(FilePlayerWrapperTest, APlayerThatCannotBeMadeRaisesTheAlertAndLeavesNone) {
    EXPECT_EQ(KOAuxFilePlayerWrapper::make(services(true)), nullptr);
    // The smallest dictionary that asks for a visible file player: its type and the visibility
    // flag set to 1.
    QVariantMap visible{{QStringLiteral("KOType"), QStringLiteral("KOAuxFilePlayerWrapper")},
                        {QStringLiteral("Window.IsVisible"), 1}};
    EXPECT_EQ(KOAuxFilePlayerWrapper::makeWithDictionary(visible, services(true)), nullptr);
    // One alert each: the restore does not ask twice.
    ASSERT_EQ(mAlerts->shown.size(), 2u);
    for (const koru::Alert& alert : mAlerts->shown) {
        EXPECT_EQ(alert.messageText, QStringLiteral("Failed to load AUFilePlayer"));
        EXPECT_EQ(alert.informativeText,
                  QStringLiteral("Failed to load the AUFilePlayer Audio Unit, which should be "
                                 "provided by your system. Please check your installation and "
                                 "permissions. Maybe the Application Sandbox does not permit "
                                 "access."));
        EXPECT_EQ(alert.defaultButton, QStringLiteral("OK"));
    }
}

// The slider is linear in the number set, while the unit gets its cube: 0.5 gives the slider
// maximum/2 (integer division) and a unit volume of 0.125, and 20·log10(0.125) ≈ -18.06 shows as
// "-18.1 dB".
TEST_F(FilePlayerWrapperTest, TheVolumeSliderFollowsANumberSetInCode) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    wrapper->setOutputVolume(0.5);
    EXPECT_EQ(wrapper->volumeSlider()->value(), wrapper->volumeSlider()->maximum() / 2);
    EXPECT_EQ(wrapper->volumeTextField()->text(), QStringLiteral("-18.1 dB"));
    EXPECT_FLOAT_EQ(outputVolume(*wrapper), 0.125f);
}

// The file reaches the engine through the speakers' tee: what the engine reads is the file.
TEST_F(FilePlayerWrapperTest, ALoadedFileReachesTheEngineChannels) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    ASSERT_TRUE(wrapper->loadFile(writeRamps(QStringLiteral("ramps.wav"), 48000)));
    KOAuxInFilePlayer& input = *wrapper->filePlayer();
    input.Start();
    koru::FilePlayerUnit& player = input.Player();
    player.play();
    ASSERT_TRUE(player.waitUntilIdle());
    mOutputs.front()->pull(1024);

    // Four channels of 1024 frames each; channels 0 and 1 are not checked.
    koru::test::BufferListStorage engine(4, 1024);
    input.Render(engine.list(), 2, 1024);
    // ASSERT stops at the first mismatching frame, and the index is streamed to show where.
    for (std::int64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(engine.channel(2)[std::size_t(i)], koru::test::rampValue(i, 0)) << i;
        ASSERT_EQ(engine.channel(3)[std::size_t(i)], koru::test::rampValue(i, 1)) << i;
    }
}

// ---- the view ---------------------------------------------------------------------------------

template <typename Widget> Widget* child(koru::FilePlayerView* view, const char* name) {
    // Finds a view control by object name; findChild gives nullptr when none matches, so a renamed
    // control makes the calling test crash or fail.
    return view->findChild<Widget*>(QString::fromLatin1(name));
}

// 96000 frames at 48000 Hz make two seconds, shown as "0:02". The 100 pulls of 1024 frames (102400
// frames) go past the end, so play stops, the button reads "Play" again and the position slider
// sits at its maximum.
TEST_F(FilePlayerWrapperTest, TheViewShowsTheFileAndFollowsPlayingToTheEnd) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    ASSERT_TRUE(wrapper->loadFile(writeRamps(QStringLiteral("two seconds.wav"), 96000)));
    EXPECT_EQ(child<QLabel>(view, "name")->text(), QStringLiteral("two seconds.wav"));
    EXPECT_EQ(child<QLabel>(view, "duration")->text(), QStringLiteral("0:02"));
    EXPECT_EQ(child<QLabel>(view, "total")->text(), QStringLiteral("0:02"));
    EXPECT_EQ(child<QLabel>(view, "elapsed")->text(), QStringLiteral("0:00"));

    auto* play = child<QPushButton>(view, "play");
    play->click();
    EXPECT_EQ(play->text(), QStringLiteral("Pause"));
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    EXPECT_TRUE(player.isPlaying());
    // The player is started after the click, so the pulls that follow actually render.
    wrapper->filePlayer()->Start();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(player.waitUntilIdle());
        mOutputs.front()->pull(1024);
    }
    view->refresh();
    EXPECT_EQ(play->text(), QStringLiteral("Play"));
    EXPECT_EQ(child<QLabel>(view, "elapsed")->text(), QStringLiteral("0:02"));
    auto* slider = child<QSlider>(view, "position");
    EXPECT_EQ(slider->value(), slider->maximum());
}

// The slider counts milliseconds: the player position must equal the slider position divided by
// 1000. Starting from 1500, one page step must land in [1000, 2000) ms for elapsed to read "0:01".
// Stop must then rewind both player and slider to zero.
TEST_F(FilePlayerWrapperTest, TheSliderSeeksAndStopRewinds) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    ASSERT_TRUE(wrapper->loadFile(writeRamps(QStringLiteral("ramps.wav"), 96000)));
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    auto* slider = child<QSlider>(view, "position");
    slider->setSliderPosition(1500);
    slider->triggerAction(QAbstractSlider::SliderPageStepAdd);
    ASSERT_TRUE(player.waitUntilIdle());
    EXPECT_NEAR(player.position(), double(slider->sliderPosition()) / 1000, 1e-9);
    view->refresh();
    EXPECT_EQ(child<QLabel>(view, "elapsed")->text(), QStringLiteral("0:01"));

    child<QPushButton>(view, "stop")->click();
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_EQ(player.position(), 0.0);
    EXPECT_EQ(slider->value(), 0);
}

// cutFile keeps half of a file whose header still promises 48000 frames, so the load fails. The
// one alert quotes the file name and says "cut short", the unit holds no file, and the view shows
// "No file" with play disabled.
TEST_F(FilePlayerWrapperTest, AFileThatCannotBePlayedIsReportedAndTheViewStaysEmpty) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    const QString cut = writeRamps(QStringLiteral("cut.wav"), 48000);
    koru::test::cutFile(cut.toStdString(), 0.5);
    EXPECT_FALSE(wrapper->loadFile(cut));
    ASSERT_EQ(mAlerts->shown.size(), 1u);
    EXPECT_EQ(mAlerts->shown[0].messageText, QStringLiteral("The file cannot be played"));
    EXPECT_TRUE(mAlerts->shown[0].informativeText.contains(QStringLiteral("\"cut.wav\"")));
    EXPECT_TRUE(mAlerts->shown[0].informativeText.contains(QStringLiteral("cut short")));
    EXPECT_FALSE(wrapper->filePlayer()->Player().hasFile());
    EXPECT_EQ(child<QLabel>(view, "name")->text(), QStringLiteral("No file"));
    EXPECT_FALSE(child<QPushButton>(view, "play")->isEnabled());
}

// A named pipe called ".wav" is refused at once, with what it is, instead of holding the window.
TEST_F(FilePlayerWrapperTest, ANamedPipeIsRefusedAtOnce) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    const QString pipe = mFolder.filePath(QStringLiteral("pipe.wav"));
    // Mode 0600 lets the owner read and write; mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    EXPECT_FALSE(wrapper->loadFile(pipe));
    ASSERT_EQ(mAlerts->shown.size(), 1u);
    EXPECT_TRUE(
        mAlerts->shown[0].informativeText.contains(QStringLiteral("\"pipe.wav\" is a named pipe")))
        << mAlerts->shown[0].informativeText.toStdString();
    EXPECT_FALSE(wrapper->filePlayer()->Player().hasFile());
}

// Two bad values, a NaN and a negative infinity, are written into a float WAV. The note must show
// and count "2 of them", and loading a clean file must hide it again.
TEST_F(FilePlayerWrapperTest, TheWindowSaysWhenTheFileHoldsInvalidSamples) {
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    auto* note = child<QLabel>(view, "invalidSamples");
    // isVisible is true only when every ancestor is shown, so the view is shown before the note's
    // visibility is checked.
    view->show();

    koru::test::TestSignal signal = koru::test::ramps(48000, 48000, 2);
    // Indices 10 and 11 are adjacent entries in the signal's sample data, giving two invalid
    // values.
    signal.frames[10] = std::numeric_limits<float>::quiet_NaN();
    signal.frames[11] = -std::numeric_limits<float>::infinity();
    const QString bad = mFolder.filePath(QStringLiteral("bad.wav"));
    ASSERT_TRUE(
        koru::test::writeSoundFile(bad.toStdString(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, signal));
    ASSERT_TRUE(wrapper->loadFile(bad));
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("invalid samples")))
        << note->text().toStdString();
    EXPECT_TRUE(note->text().contains(QStringLiteral("2 of them"))) << note->text().toStdString();

    ASSERT_TRUE(wrapper->loadFile(writeRamps(QStringLiteral("clean.wav"), 48000)));
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_FALSE(note->isVisible());
}

// Loading a file, a long name, playing and the invalid-samples note move none of the controls;
// the note is read in full at the window's first size: the window grows to hold it.
TEST_F(FilePlayerWrapperTest, TheControlsKeepTheirPlaceAndTheNoteIsReadInFull) {
    // Records where each control sits in window coordinates while the player is empty. It then
    // loads a twelve-second float file with one NaN and a very long name and starts playing. Every
    // place must be unchanged, and the note must fit wholly inside the visible viewport.
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    QWidget* window = wrapper->window();
    // Lets the pending layout run before the first places are taken, so later changes are not
    // mistaken for the initial layout.
    QCoreApplication::processEvents();
    // "loop" is looked up as any QWidget, so its control type does not matter to this check.
    const std::vector<QWidget*> controls = {
        child<QPushButton>(view, "open"), child<QPushButton>(view, "play"),
        child<QPushButton>(view, "stop"), view->findChild<QWidget*>(QStringLiteral("loop")),
        child<QSlider>(view, "position")};
    // "name x y w h" of each control in the window.
    const auto places = [&] {
        std::vector<std::string> rects;
        for (QWidget* control : controls) {
            // mapTo gives the control's top-left corner in window coordinates, so moves of any
            // parent layout count too.
            const QPoint at = control->mapTo(window, QPoint());
            rects.push_back(QStringLiteral("%1 %2 %3 %4 %5")
                                .arg(control->objectName())
                                .arg(at.x())
                                .arg(at.y())
                                .arg(control->width())
                                .arg(control->height())
                                .toStdString());
        }
        return rects;
    };
    const std::vector<std::string> empty = places();

    // 48000·12 frames at 48000 Hz give the "0:12" duration checked below.
    koru::test::TestSignal signal = koru::test::ramps(48000, 48000 * 12, 2);
    signal.frames[10] = std::numeric_limits<float>::quiet_NaN();
    const QString bad = mFolder.filePath(
        QStringLiteral("a field recording with a name far longer than the window is wide.wav"));
    ASSERT_TRUE(
        koru::test::writeSoundFile(bad.toStdString(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, signal));
    ASSERT_TRUE(wrapper->loadFile(bad));
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    child<QPushButton>(view, "play")->click();
    // Several rounds of event processing let deferred layout and resize events settle after the
    // note appears and play starts.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(child<QLabel>(view, "duration")->text(), QStringLiteral("0:12"));
    EXPECT_EQ(child<QPushButton>(view, "play")->text(), QStringLiteral("Pause"));
    auto* note = child<QLabel>(view, "invalidSamples");
    ASSERT_TRUE(note->isVisible());
    EXPECT_EQ(places(), empty);

    // Every line of the note lies in the part of the scroll view that is seen.
    const QRect seen(wrapper->scrollView()->viewport()->mapTo(window, QPoint()),
                     wrapper->scrollView()->viewport()->size());
    const QRect shown(note->mapTo(window, QPoint()), note->size());
    EXPECT_TRUE(seen.contains(shown)) << "note cut off";
    // A label shorter than the height its wrapped text needs at its width would clip lines.
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    // Playback is stopped before the wrapper is destroyed at the end of the test.
    player.stop();
}

// The window comes back at the size and place it was saved with, shown or hidden; one never
// shown saves no frame.
TEST_F(FilePlayerWrapperTest, TheWindowKeepsItsSizeAndPlace) {
    // A wrapper made and shown saves a frame, while one built directly with createPlayer and never
    // shown saves none. For both visibility states the frame is moved by (37, 23) and grown by
    // (90, 60), so a restored default could not match by chance. It must come back exactly once
    // shown.
    QVariantMap saved;
    {
        const auto wrapper = KOAuxFilePlayerWrapper::make(services());
        saved = wrapper->dictionaryRepresentation();
    }
    ASSERT_TRUE(saved.contains(QStringLiteral("Window.Frame")));
    {
        // Built on the stack and given a player without ever showing its window.
        KOAuxFilePlayerWrapper unshown(services());
        ASSERT_TRUE(unshown.createPlayer());
        EXPECT_FALSE(unshown.dictionaryRepresentation().contains(QStringLiteral("Window.Frame")));
    }
    for (const bool visible : {true, false}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        const auto wrapper = KOAuxFilePlayerWrapper::make(services());
        QCoreApplication::processEvents();
        const QRect frame(wrapper->window()->geometry().topLeft() + QPoint(37, 23),
                          wrapper->window()->size() + QSize(90, 60));
        wrapper->window()->setGeometry(frame);
        if (!visible) {
            // Closing hides the window, so the saved dictionary records it as hidden.
            wrapper->close();
        }
        const QVariantMap dictionary = wrapper->dictionaryRepresentation();
        const auto restored = KOAuxFilePlayerWrapper::makeWithDictionary(dictionary, services());
        ASSERT_NE(restored, nullptr);
        QCoreApplication::processEvents();
        EXPECT_EQ(restored->isWindowVisible(), visible);
        // Shown before the geometry is compared, so the hidden case is also checked at its saved
        // frame.
        restored->showWindow(nullptr);
        QCoreApplication::processEvents();
        EXPECT_EQ(restored->window()->geometry(), frame);
    }
    // A frame that cannot be read leaves the window as a new one opens.
    saved.insert(QStringLiteral("Window.Frame"), QStringLiteral("somewhere"));
    // Restoring from a dictionary whose frame cannot be read must still succeed.
    const auto restored = KOAuxFilePlayerWrapper::makeWithDictionary(saved, services());
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->isWindowVisible());
}

// Whole seconds are truncated (0.99 gives "0:00", 7.5 gives "0:07"). Hours appear only when
// needed, as in 3725 = 1 h 2 min 5 s giving "1:02:05", and a negative time shows as "0:00".
TEST(FilePlayerView, TimeText) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0.0, "0:00"},   {0.99, "0:00"},      {7.5, "0:07"},
                 {205.0, "3:25"}, {3725.0, "1:02:05"}, {-1.0, "0:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(koru::FilePlayerView::timeText(c.seconds), QString::fromLatin1(c.text))
            << c.seconds;
    }
}

// ---- saved with the audio settings ------------------------------------------------------------

// The file player goes into a session and comes back from it: hidden or shown as it was, at
// 0 dB whatever was set, its parameters written. The settings pass through a property-list file
// under a decimal-comma locale on the way.
TEST_F(FilePlayerWrapperTest, ASessionRoundTripRestoresThePlayer) {
    // A German locale writes decimals with a comma, so the plist write and read must not depend on
    // the locale; without it installed the test is skipped.
    koru::test::ScopedLocale german("de_DE.UTF-8");
    if (!german.active()) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    }
    // A two-channel manual virtual input; its two channels come before the file player's, which is
    // why the player's first channel is checked at index 2.
    koru::platform::VirtualInputConfig config;
    config.name = QStringLiteral("Player Test Input");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.manual = true;
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    const std::uint32_t input = registry.addVirtualInput(config);
    const auto collector = KODataCollectorThread::createPrivate();
    // Each device shares the collector and the alerts, and makes file players through the wrapper
    // factory, so their outputs land in mOutputs.
    const auto makeDevice = [&] {
        KOAudioDevice::Services deviceServices;
        deviceServices.collector = collector.get();
        deviceServices.alerts = mAlerts;
        auto device = std::make_unique<KOAudioDevice>(registry, deviceServices);
        device->setAuxInputWrapperFactory(koru::AuxInputKind::FilePlayer,
                                          KOAuxFilePlayerWrapper::factory(services()));
        device->createAudioDevice(input);
        return device;
    };

    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        QVariant saved;
        {
            // This device is destroyed at the end of the block, so the next device is restored
            // only from the settings read back from the file.
            const auto device = makeDevice();
            device->addFilePlayer();
            auto* wrapper = static_cast<KOAuxFilePlayerWrapper*>(device->filePlayer());
            ASSERT_NE(wrapper, nullptr);
            EXPECT_EQ(device->nameForChannelAtIndex(2), QStringLiteral("File Player 1"));
            // A volume of 0.3 is set so the restore can show it is not carried over: the restored
            // player is back at 1.0.
            wrapper->setOutputVolume(0.3);
            if (!visible) {
                wrapper->close();
            }
            const QString file = mFolder.filePath(QStringLiteral("settings.plist"));
            // The settings go through an XML property list on disk and are read back, not passed
            // along in memory.
            ASSERT_TRUE(koru::platform::PropertyList::write(
                file, device->dictionaryRepresentation(), koru::platform::PlistFormat::Xml));
            const auto read = koru::platform::PropertyList::read(file);
            ASSERT_TRUE(read.ok()) << read.error.toStdString();
            saved = read.value;
        }
        const QVariantList aux =
            saved.toMap().value(QStringLiteral("AudioDevice.AuxInputs")).toList();
        ASSERT_EQ(aux.size(), 1);
        const QVariantMap entry = aux[0].toMap();
        EXPECT_EQ(entry.value(QStringLiteral("KOType")).toString(),
                  QStringLiteral("KOAuxFilePlayerWrapper"));
        // Visibility is saved as the integer 1 or 0.
        EXPECT_EQ(entry.value(QStringLiteral("Window.IsVisible")).toInt(), visible ? 1 : 0);
        const QVariantMap parameters =
            entry.value(QStringLiteral("AuxInput.GeneratorAU.ParameterDictionary")).toMap();
        EXPECT_TRUE(parameters.contains(QStringLiteral("AuxInput.GeneratorAU.ParameterID")));
        EXPECT_TRUE(parameters.contains(QStringLiteral("AuxInput.GeneratorAU.ParameterValue")));

        const auto device = makeDevice();
        // The restored player's channels are named from index 3 onward, and index 3 holds "File
        // Player 2".
        device->loadSettingsFromDictionary(saved);
        auto* restored = static_cast<KOAuxFilePlayerWrapper*>(device->filePlayer());
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->isWindowVisible(), visible);
        EXPECT_EQ(outputVolume(*restored), 1.0f);
        EXPECT_EQ(restored->volumeSlider()->value(), restored->volumeSlider()->maximum());
        EXPECT_EQ(device->nameForChannelAtIndex(3), QStringLiteral("File Player 2"));
    }
    // The virtual input is removed from the registry once both visibility states have run.
    registry.removeDevice(input);
}

} // namespace

namespace {

// Small files with a header written byte by byte, so the rate can be anything the format can
// hold: a WAV header's 32-bit integer, an AIFF header's 80-bit extended number.
void put16be(std::string& out, unsigned v) {
    // Big-endian: high byte first. char() keeps only the low eight bits of each shifted value.
    out += char(v >> 8);
    out += char(v);
}
void put32be(std::string& out, std::uint32_t v) {
    // Upper 16 bits first, each half written big-endian.
    put16be(out, v >> 16);
    put16be(out, v & 0xffff);
}
void put16le(std::string& out, unsigned v) {
    // Little-endian: low byte first, as WAV headers store numbers.
    out += char(v);
    out += char(v >> 8);
}
void put32le(std::string& out, std::uint32_t v) {
    // Low half first, each half written little-endian.
    put16le(out, v & 0xffff);
    put16le(out, v >> 16);
}

// One channel of 16-bit silence.
std::string wavFile(std::uint32_t rate, std::uint32_t frames) {
    // A 16-byte fmt body: format 1 (PCM), 1 channel, the rate, a byte rate of rate·2 (one 2-byte
    // sample per frame), a block align of 2 and 16 bits.
    std::string fmt;
    put16le(fmt, 1); // PCM
    put16le(fmt, 1);
    put32le(fmt, rate);
    put32le(fmt, rate * 2);
    put16le(fmt, 2);
    put16le(fmt, 16);
    std::string body = "WAVEfmt ";
    put32le(body, std::uint32_t(fmt.size()));
    body += fmt + "data";
    // The data size is two bytes per frame; 4000 frames give 8000 bytes of zeros.
    put32le(body, frames * 2);
    body += std::string(std::size_t(frames) * 2, '\0');
    std::string file = "RIFF";
    // The RIFF size counts everything after its own field: "WAVE", the fmt chunk and the data
    // chunk.
    put32le(file, std::uint32_t(body.size()));
    return file + body;
}

// `rate` as the 10 bytes of the header: sign and exponent, then the mantissa with its integer
// bit; `exponent` 0x7fff with no fraction is infinite, with one not a number.
std::string aiffFile(std::uint16_t exponent, std::uint64_t mantissa, std::uint32_t frames) {
    // COMM holds 1 channel, the frame count, 16 bits and then the 10-byte rate: a 16-bit
    // sign-and-exponent word and a 64-bit mantissa, high word first.
    std::string comm;
    put16be(comm, 1);
    put32be(comm, frames);
    put16be(comm, 16);
    put16be(comm, exponent);
    put32be(comm, std::uint32_t(mantissa >> 32));
    put32be(comm, std::uint32_t(mantissa));
    std::string body = "AIFFCOMM";
    put32be(body, std::uint32_t(comm.size()));
    body += comm + "SSND";
    // The SSND size adds 8 bytes for its two zero fields (offset and block size) to the 2 bytes
    // per frame.
    put32be(body, 8 + frames * 2);
    put32be(body, 0);
    put32be(body, 0);
    body += std::string(std::size_t(frames) * 2, '\0');
    std::string file = "FORM";
    // The FORM size counts everything after its own field.
    put32be(file, std::uint32_t(body.size()));
    return file + body;
}

// A finite rate as an AIFF header holds it.
std::string aiffFile(double rate, std::uint32_t frames) {
    // frexp gives rate = f·2^e with f in [0.5, 1). Scaling f by 2^64 sets the integer bit 63, and
    // since the header reads m/2^63·2^(E−16383), E = e − 1 + 16383. For 1.0: f = 0.5, e = 1, so E
    // = 16383 and m = 2^63.
    int exponent = 0;
    const double fraction = std::frexp(rate, &exponent);
    return aiffFile(std::uint16_t(exponent - 1 + 16383), std::uint64_t(std::ldexp(fraction, 64)),
                    frames);
}

// Rates the player cannot play are refused at load, each with what is wrong in words; the
// lowest rate it plays loads. The view stays empty and nothing plays.
TEST_F(FilePlayerWrapperTest, RatesThePlayerCannotPlayAreRefusedAtLoad) {
    // The explicit integer bit of an 80-bit extended number; NaN adds fraction bit 62 to it, and
    // 0xffff sets the sign for negative infinity.
    constexpr std::uint64_t kIntegerBit = 1ull << 63;
    struct Case {
        const char* name;
        std::string bytes;
        const char* says; // empty: the file loads
    };
    // 999 Hz and 4000000 Hz are refused while 1000 Hz and 768000 Hz load. The other cases are a 1
    // Hz rate in either format, a huge finite rate, a NaN and both infinities.
    const Case cases[] = {
        {"one-hertz.wav", wavFile(1, 4000), "a sample rate of 1 Hz"},
        {"one-hertz.aiff", aiffFile(1.0, 4000), "a sample rate of 1 Hz"},
        {"just-below.wav", wavFile(999, 4000), "a sample rate of 999 Hz"},
        {"four-megahertz.wav", wavFile(4000000, 4000), "a sample rate of 4000000 Hz"},
        {"absurd.aiff", aiffFile(1e12, 4000), "a sample rate of 1000000000000 Hz"},
        {"nan.aiff", aiffFile(0x7fff, kIntegerBit | (1ull << 62), 4000),
         "sample rate as not a number"},
        {"infinite.aiff", aiffFile(0x7fff, kIntegerBit, 4000), "sample rate as infinite"},
        {"negative-infinite.aiff", aiffFile(0xffff, kIntegerBit, 4000), "sample rate as infinite"},
        {"lowest.wav", wavFile(1000, 4000), ""},
        {"highest.aiff", aiffFile(768000.0, 4000), ""},
    };
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    // Alerts are cleared for each case, so each refusal must raise exactly one alert of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mAlerts->shown.clear();
        const QString path = mFolder.filePath(QString::fromLatin1(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(c.bytes.data(), qint64(c.bytes.size())), qint64(c.bytes.size()));
        file.close();
        // An empty says string marks a case that must load.
        const bool loads = *c.says == '\0';
        EXPECT_EQ(wrapper->loadFile(path), loads);
        if (loads) {
            EXPECT_TRUE(mAlerts->shown.empty());
            EXPECT_EQ(child<QLabel>(view, "name")->text(), QString::fromLatin1(c.name));
            continue;
        }
        ASSERT_EQ(mAlerts->shown.size(), 1u);
        EXPECT_EQ(mAlerts->shown[0].messageText, QStringLiteral("The file cannot be played"));
        const QString text = mAlerts->shown[0].informativeText;
        EXPECT_TRUE(text.contains(QStringLiteral("\"%1\"").arg(QString::fromLatin1(c.name))))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.says))) << text.toStdString();
        EXPECT_FALSE(player.hasFile());
        EXPECT_EQ(child<QLabel>(view, "name")->text(), QStringLiteral("No file"));
        // After a refusal the duration label is empty, not "0:00".
        EXPECT_EQ(child<QLabel>(view, "duration")->text(), QString());
    }
}

// The file is cut short while it plays: the disk thread stops there, and the window says so
// (not only the log); the next file clears the note.
TEST_F(FilePlayerWrapperTest, AFileCutShortWhilePlayingShowsTheFailureInTheWindow) {
    // Plays a ten-second file and cuts it while the player's FIFO holds two seconds already read.
    // Playing on takes the disk past the cut, and the window's disk-failure note must appear
    // naming the file. Playback ends where the file was cut, and loading another file hides the
    // note.
    const auto wrapper = KOAuxFilePlayerWrapper::make(services());
    koru::FilePlayerView* view = wrapper->playerView();
    koru::FilePlayerUnit& player = wrapper->filePlayer()->Player();
    auto* note = child<QLabel>(view, "diskFailure");
    ASSERT_NE(note, nullptr);
    view->show();
    const QString path = writeRamps(QStringLiteral("long.wav"), 10 * 48000);
    ASSERT_TRUE(wrapper->loadFile(path));
    wrapper->filePlayer()->Start();
    player.play();
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_FALSE(note->isVisible());
    // The FIFO holds two seconds already read; the file loses all but its first three.
    koru::test::cutFile(path.toStdString(), 0.3);
    // Four seconds of playing take the disk past the cut.
    for (int i = 0; i < 4 * 48000 / 1024 && player.diskFailure().isEmpty(); ++i) {
        ASSERT_TRUE(player.waitUntilIdle());
        mOutputs.front()->pull(1024);
    }
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("\"long.wav\" stopped playing")))
        << note->text().toStdString();
    EXPECT_TRUE(note->text().contains(QStringLiteral("cut short"))) << note->text().toStdString();
    // Another 3·48000/1024 = 140 pulls (about 2.99 s) play out the audio still buffered, so the
    // player must have stopped by the end.
    for (int i = 0; i < 3 * 48000 / 1024; ++i) {
        ASSERT_TRUE(player.waitUntilIdle());
        mOutputs.front()->pull(1024);
    }
    view->refresh();
    EXPECT_FALSE(player.isPlaying()) << "it ends where the file was cut";

    // Loading a good file must clear the disk-failure note left by the cut file.
    ASSERT_TRUE(wrapper->loadFile(writeRamps(QStringLiteral("fine.wav"), 48000)));
    ASSERT_TRUE(player.waitUntilIdle());
    view->refresh();
    EXPECT_FALSE(note->isVisible());
}

} // namespace
