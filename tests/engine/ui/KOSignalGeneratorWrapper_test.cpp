/*
 * Exercises KOSignalGeneratorWrapper through its Qt controls and setters and checks what reaches
 * the KOAuxInSignalGenerator it exposes. The first fixture builds each wrapper on a ManualOutput
 * speaker object and a UserDefaults store backed by a fresh plist file, so no state carries over
 * between tests. Those tests cover the logarithmic frequency scale, the cubic amplitude and volume
 * sliders, the decibel fields, the sweep range, the tabs and mute, loading from dictionaries and
 * keeping settings in the defaults. The second fixture runs a full KOAudioDevice on a virtual
 * input. It records the generator's tone on the engine's auxiliary channels and round-trips the
 * settings through a property-list session file, once in the current locale and once under a
 * decimal-comma locale.
 */
#include "engine/ui/KOSignalGeneratorWrapper.h"

#include "engine/EngineTestSupport.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOAuxInSignalGenerator.h"
#include "engine/KODataCollectorThread.h"
#include "engine/SignalSynthesis.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"
#include "utility/ui/RangeSlider.h"
#include "zotools/ZOInputClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

using koru::platform::UserDefaults;
using koru::test::ManualOutput;

namespace {

// Key of the settings dictionary in the defaults store; the tests read it back and remove it so
// that only a session file can restore the generator.
const QString kSettings = QStringLiteral("SignalGenerator.Settings");

// Builds a per-call path under the test root, e.g. the first call with "defaults" gives
// "defaults-1.plist"; the leftover file is deleted so every store starts empty.
QString freshPath(const char* name) {
    static int counter = 0;
    const QString path = QDir(koru::test::testRoot())
                             .filePath(QStringLiteral("%1-%2.plist").arg(name).arg(++counter));
    QFile::remove(path);
    return path;
}

// A wrapper on manual speakers and a defaults store of the test's own.
class SignalGeneratorWrapperTest : public ::testing::Test {
protected:
    // The raw speaker pointer is taken before the move, since the unique_ptr is empty afterwards;
    // the wrapper keeps a pointer to the fixture's defaults, which outlive it.
    std::unique_ptr<KOSignalGeneratorWrapper> make(double speakerRate = 48000.0) {
        KOSignalGeneratorWrapper::Options options;
        auto output = std::make_unique<ManualOutput>(speakerRate, true);
        speakers = output.get();
        options.output = std::move(output);
        options.defaults = &defaults;
        return std::make_unique<KOSignalGeneratorWrapper>(std::move(options));
    }
    // setText alone does not emit editingFinished, so the signal is sent by hand to act like a
    // user confirming the field.
    static void edit(QLineEdit* field, const QString& value) {
        field->setText(value);
        emit field->editingFinished();
    }

    // Declared before any wrapper is made and destroyed with the fixture after the test body, so a
    // wrapper writing to it on destruction still finds it alive.
    UserDefaults defaults{freshPath("defaults")};
    ManualOutput* speakers = nullptr;
};

} // namespace

TEST_F(SignalGeneratorWrapperTest, ANewGeneratorShowsItsSettingsAndIsSilentOnTheSpeakers) {
    auto wrapper = make();
    EXPECT_EQ(wrapper->identifier(), QStringLiteral("KOSignalGeneratorWrapper"));
    EXPECT_EQ(wrapper->auxInput(), wrapper->signalGenerator());
    EXPECT_EQ(wrapper->frequencyTextField()->text(), QStringLiteral("1000"));
    EXPECT_EQ(wrapper->amplitudeTextField()->text(), QStringLiteral("0.0"));
    // With the cube mapping a full slider means amplitude 1, which matches the "0.0" dB field.
    EXPECT_EQ(wrapper->amplitudeSlider()->value(), KOSignalGeneratorWrapper::kSliderSteps);
    EXPECT_EQ(wrapper->sweepLoTextField()->text(), QStringLiteral("10"));
    EXPECT_EQ(wrapper->sweepHiTextField()->text(), QStringLiteral("20000"));
    EXPECT_EQ(wrapper->sweepSpeedSlider()->value(), 10); // 0.1
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("-inf dB"));
    EXPECT_EQ(wrapper->outVolumeSlider()->value(), 0);
    EXPECT_EQ(wrapper->tabView()->currentWidget()->objectName(), QStringLiteral("sine"));
    // Volume 0, the "-inf dB" field and slider 0 all agree, so a new generator is silent on the
    // speakers.
    EXPECT_EQ(wrapper->signalGenerator()->Volume(), 0.0f);
    EXPECT_FALSE(wrapper->isWindowVisible());
}

// 10 Hz is position 0 and Nyquist position 1, logarithmically in between; both ends and the
// fields go through the generator's limits.
TEST_F(SignalGeneratorWrapperTest, TheFrequencyControlsAreLogarithmicFromTenHertzToNyquist) {
    auto wrapper = make(48000.0);
    // At 48 kHz this is log10(2400) ≈ 3.380 decades, so 100 Hz sits at about 0.296 and 1000 Hz at
    // about 0.592.
    const double decades = std::log10(24000.0) - 1.0;
    struct Case {
        double frequency;
        double position;
    };
    for (const Case c : {Case{10.0, 0.0}, Case{24000.0, 1.0}, Case{100.0, 1.0 / decades},
                         Case{1000.0, 2.0 / decades}}) {
        EXPECT_NEAR(wrapper->x(c.frequency), c.position, 1e-12) << c.frequency;
        // The tolerance scales with the frequency because f() returns values across three decades.
        EXPECT_NEAR(wrapper->f(c.position), c.frequency, 1e-9 * c.frequency) << c.frequency;
    }
    EXPECT_EQ(wrapper->f(1.2), 24000.0); // never beyond Nyquist

    // The half-way slider gives 10^(0.5·3.380+1) ≈ 489.9 Hz, and the field shows the rounded 490.
    wrapper->frequencySlider()->setValue(KOSignalGeneratorWrapper::kSliderSteps / 2);
    const double middle = std::pow(10.0, 0.5 * decades + 1.0);
    EXPECT_NEAR(wrapper->signalGenerator()->Frequency(), middle, 0.01);
    EXPECT_EQ(wrapper->frequencyTextField()->text(), QString::number(std::lround(middle)));

    struct Typed {
        const char* text;
        float kept;
        const char* shown;
    };
    // 5 Hz is raised to the 10 Hz floor and 30000 Hz lowered to Nyquist. 440.4 is kept as a float
    // but shown as 440. "abc" cannot be read, so the previous 440.4 stays; this case relies on
    // coming last.
    for (const Typed t : {Typed{"5", 10.0f, "10"}, Typed{"30000", 24000.0f, "24000"},
                          Typed{"440.4", 440.4f, "440"}, Typed{"abc", 440.4f, "440"}}) {
        edit(wrapper->frequencyTextField(), QString::fromLatin1(t.text));
        EXPECT_EQ(wrapper->signalGenerator()->Frequency(), t.kept) << t.text;
        EXPECT_EQ(wrapper->frequencyTextField()->text(), QString::fromLatin1(t.shown)) << t.text;
        EXPECT_EQ(wrapper->frequencySlider()->value(),
                  std::lround(wrapper->x(t.kept) * KOSignalGeneratorWrapper::kSliderSteps))
            << t.text;
    }
}

// The amplitude is the cube of its slider; its field is in decibels, at most 0 dB.
TEST_F(SignalGeneratorWrapperTest, TheAmplitudeFollowsTheCubeOfItsSliderAndItsDecibelField) {
    auto wrapper = make();
    KOAuxInSignalGenerator& generator = *wrapper->signalGenerator();
    struct Typed {
        const char* decibels;
        float amplitude;
        const char* shown;
    };
    // Fields above 0 dB are capped at amplitude 1, and -6 dB gives 10^(-6/20) ≈ 0.50119. The
    // slider holds the cube root, e.g. 0.1 ≈ 0.4642 of the steps.
    for (const Typed t : {Typed{"6", 1.0f, "0.0"}, Typed{"-6", 0.50118723f, "-6.0"},
                          Typed{"-20", 0.1f, "-20.0"}, Typed{"0", 1.0f, "0.0"}}) {
        edit(wrapper->amplitudeTextField(), QString::fromLatin1(t.decibels));
        EXPECT_NEAR(generator.Amplitude(), t.amplitude, 1e-6) << t.decibels;
        EXPECT_EQ(wrapper->amplitudeTextField()->text(), QString::fromLatin1(t.shown))
            << t.decibels;
        EXPECT_EQ(wrapper->amplitudeSlider()->value(),
                  std::lround(std::cbrt(t.amplitude) * KOSignalGeneratorWrapper::kSliderSteps))
            << t.decibels;
    }

    // Half the steps gives 0.5³ = 0.125, and 20·log10(0.125) ≈ -18.06 is shown as "-18.1".
    wrapper->amplitudeSlider()->setValue(KOSignalGeneratorWrapper::kSliderSteps / 2);
    EXPECT_FLOAT_EQ(generator.Amplitude(), 0.125f);
    EXPECT_EQ(wrapper->amplitudeTextField()->text(), QStringLiteral("-18.1"));
    // Above 1 is clamped to 1, while negative and NaN give 0. NaN comes last, so the field ends at
    // "-inf", without the unit the volume field carries.
    for (const float out : {2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        wrapper->setA(out);
        EXPECT_EQ(generator.Amplitude(), out > 1.0f ? 1.0f : 0.0f) << out;
    }
    EXPECT_EQ(wrapper->amplitudeTextField()->text(), QStringLiteral("-inf"));
}

TEST_F(SignalGeneratorWrapperTest, TheOutputVolumeIsTheCubeOfItsSlider) {
    auto wrapper = make();
    // The same cube mapping as the amplitude, but the field appends " dB".
    wrapper->outVolumeSlider()->setValue(KOSignalGeneratorWrapper::kSliderSteps / 2);
    EXPECT_FLOAT_EQ(wrapper->signalGenerator()->Volume(), 0.125f);
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("-18.1 dB"));
    // Setting the volume in code moves the slider too, here to its full step count.
    wrapper->setOutVolume(1.0);
    EXPECT_EQ(wrapper->signalGenerator()->Volume(), 1.0f);
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("0.0 dB"));
    EXPECT_EQ(wrapper->outVolumeSlider()->value(), KOSignalGeneratorWrapper::kSliderSteps);
}

// The volume is typed in decibels the way it is shown, with or without the unit; what cannot be
// read leaves the volume alone.
TEST_F(SignalGeneratorWrapperTest, TheOutputVolumeFieldTakesTypedDecibels) {
    auto wrapper = make();
    QLineEdit* field = wrapper->outVolumeTextField();
    // A read-only field would swallow the key clicks below.
    ASSERT_FALSE(field->isReadOnly());
    struct Typed {
        const char* text;
        float gain;
        const char* shown;
    };
    // Each case starts from what the previous one left. "6" caps at 0 dB and the unreadable "loud"
    // keeps that 1.0. "-inf dB" gives silence, and the last case checks recovery from it. Leading
    // spaces and a unit without a space are accepted.
    for (const Typed t : {Typed{"-20", 0.1f, "-20.0 dB"}, Typed{"-6 dB", 0.50118723f, "-6.0 dB"},
                          Typed{" -40dB", 0.01f, "-40.0 dB"}, Typed{"6", 1.0f, "0.0 dB"},
                          Typed{"loud", 1.0f, "0.0 dB"}, Typed{"-inf dB", 0.0f, "-inf dB"},
                          Typed{"-20 dB", 0.1f, "-20.0 dB"}}) {
        // Selecting first makes the typed keys replace the shown text instead of appending to it.
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(t.text));
        // Return fires editingFinished through Qt's own key handling, unlike edit() above.
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_NEAR(wrapper->signalGenerator()->Volume(), t.gain, 1e-6) << t.text;
        EXPECT_EQ(field->text(), QString::fromLatin1(t.shown)) << t.text;
        EXPECT_EQ(wrapper->outVolumeSlider()->value(),
                  std::lround(std::cbrt(t.gain) * KOSignalGeneratorWrapper::kSliderSteps))
            << t.text;
    }
}

// From silence, a click beside the knob, the arrow keys and a drag reach levels one can hear, in
// steps one can follow.
TEST_F(SignalGeneratorWrapperTest, TheOutputVolumeSliderMovesByMouseAndKeyboard) {
    auto wrapper = make();
    // Mouse positions below depend on the slider's real geometry, so the window must be shown and
    // exposed first.
    wrapper->showWindow(nullptr);
    QSlider* slider = wrapper->outVolumeSlider();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wrapper->window()));
    // Reads the generator's volume in decibels; at volume 0 this is -inf.
    const auto decibels = [&] {
        return 20.0 * std::log10(double(wrapper->signalGenerator()->Volume()));
    };

    // A click in the groove right of the knob: a tenth of the way, -60 dB.
    QTest::mouseClick(slider, Qt::LeftButton, {},
                      QPoint(slider->width() * 3 / 4, slider->height() / 2));
    EXPECT_NEAR(decibels(), -60.0, 0.01);
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("-60.0 dB"));
    // One arrow step moves 0.01 of the range, so 0.11³ gives 60·log10(0.11) ≈ -57.5 dB.
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_NEAR(decibels(), 60.0 * std::log10(0.11), 0.01);
    // A page step adds 0.1 of the range, from 0.11 to 0.21, the same amount as the click in the
    // groove.
    QTest::keyClick(slider, Qt::Key_PageUp);
    EXPECT_NEAR(decibels(), 60.0 * std::log10(0.21), 0.01);
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("0.0 dB"));
    // Home returns the knob to the left end, where the drag below starts.
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(wrapper->outVolumeTextField()->text(), QStringLiteral("-inf dB"));

    // The knob dragged from the left end to about the middle, near -18 dB.
    const int y = slider->height() / 2;
    const QPointF middle(slider->width() / 2, y);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(4, y));
    // The move event is built by hand so that its button state carries the held left button, which
    // makes the slider treat it as a drag.
    QMouseEvent move(QEvent::MouseMove, middle, slider->mapToGlobal(middle), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, middle.toPoint());
    // The volume is checked against the slider position it reached, since a drag lands only near
    // the middle.
    const double p = double(slider->value()) / KOSignalGeneratorWrapper::kSliderSteps;
    EXPECT_GT(p, 0.4);
    EXPECT_LT(p, 0.6);
    EXPECT_FLOAT_EQ(wrapper->signalGenerator()->Volume(), float(p * p * p));
}

// A lower engine rate pulls a frequency above its Nyquist limit down; once the device says it
// changed, the window shows the limited values on the new scale.
TEST_F(SignalGeneratorWrapperTest, AfterADeviceChangeTheControlsShowTheNewRatesScale) {
    auto wrapper = make(48000.0);
    // At 48 kHz 20000 Hz is legal; at 32 kHz Nyquist drops to 16000, so both the tone and the
    // sweep's high bound exceed it.
    wrapper->setF(20000.0f);
    wrapper->setSweepB(10.0f, 20000.0f);
    // The generator learns the new rate directly; the posted notification is what makes the
    // wrapper refresh its controls.
    wrapper->signalGenerator()->SetEngineSampleRate(32000.0);
    koru::platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(KOAudioDevice::kReloadAudioPropNotification));
    // The refresh may arrive through the event loop, so the check polls until the field changes
    // instead of reading once.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return wrapper->frequencyTextField()->text() == QStringLiteral("16000"); }));
    EXPECT_EQ(wrapper->frequencySlider()->value(), KOSignalGeneratorWrapper::kSliderSteps);
    EXPECT_EQ(wrapper->sweepHiTextField()->text(), QStringLiteral("16000"));
    EXPECT_EQ(wrapper->sweepBoundsSlider()->highValue(), 1.0);
}

TEST_F(SignalGeneratorWrapperTest, TheSweepRangeSetsBothBoundsFromKnobsOrFields) {
    auto wrapper = make(48000.0);
    KOAuxInSignalGenerator& generator = *wrapper->signalGenerator();
    // Emitting the signal directly acts like both knobs moved to the ends: position 0 gives 10 Hz
    // and position 1 gives 24000 Hz.
    emit wrapper->sweepBoundsSlider()->valuesChanged(0.0, 1.0);
    EXPECT_EQ(generator.SweepLow(), 10.0f);
    EXPECT_EQ(generator.SweepHigh(), 24000.0f);
    EXPECT_EQ(wrapper->sweepHiTextField()->text(), QStringLiteral("24000"));

    // The low field is changed without emitting editingFinished, so only the high field's edit is
    // applied, and it reads the other bound from here.
    wrapper->sweepLoTextField()->setText(QStringLiteral("20000"));
    edit(wrapper->sweepHiTextField(), QStringLiteral("100")); // given high first: swapped
    EXPECT_EQ(generator.SweepLow(), 100.0f);
    EXPECT_EQ(generator.SweepHigh(), 20000.0f);
    EXPECT_EQ(wrapper->sweepLoTextField()->text(), QStringLiteral("100"));
    EXPECT_EQ(wrapper->sweepHiTextField()->text(), QStringLiteral("20000"));
    // The range slider's knobs follow x() of the stored, reordered bounds.
    EXPECT_NEAR(wrapper->sweepBoundsSlider()->lowValue(), wrapper->x(100.0), 1e-4);
    EXPECT_NEAR(wrapper->sweepBoundsSlider()->highValue(), wrapper->x(20000.0), 1e-4);

    // With 10 standing for speed 0.1, 250 stands for 2.5, for which the expected factor is
    // 1.00025.
    wrapper->sweepSpeedSlider()->setValue(250);
    EXPECT_DOUBLE_EQ(generator.Synthesis().sweepFactor(), 1.00025);
}

TEST_F(SignalGeneratorWrapperTest, TabsChooseTheSignalAndMuteIsMirrored) {
    auto wrapper = make();
    KOAuxInSignalGenerator& generator = *wrapper->signalGenerator();
    const char* identifiers[] = {"sine", "sweep", "pink", "white"};
    // Counting down from 3 makes every setCurrentIndex an actual change from the default tab 0, so
    // each one emits currentChanged.
    for (int type = 3; type >= 0; --type) {
        wrapper->tabView()->setCurrentIndex(type); // as a click on the tab does
        EXPECT_EQ(generator.SignalType(), type);
        EXPECT_EQ(wrapper->tabView()->currentWidget()->objectName(),
                  QString::fromLatin1(identifiers[type]));
    }
    // The other direction: a type set in code selects the matching tab.
    wrapper->setSignalType(2);
    EXPECT_EQ(wrapper->tabView()->currentWidget()->objectName(), QStringLiteral("pink"));

    std::vector<bool> told;
    // Both the code toggle and the checkbox click must reach the callback, giving true and then
    // false.
    wrapper->setMuteStatusChanged([&](bool mute) { told.push_back(mute); });
    wrapper->toggleMute();
    EXPECT_TRUE(generator.Mute());
    EXPECT_TRUE(wrapper->muteCheckBox()->isChecked());
    wrapper->muteCheckBox()->click();
    EXPECT_FALSE(wrapper->mute());
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

// Only a dictionary of this class applies; what it lacks reads 0 and meets the setters' limits,
// and a type from a damaged file is brought among the four.
TEST_F(SignalGeneratorWrapperTest, SettingsLoadOnlyForThisClassAndPassTheLimits) {
    auto wrapper = make(48000.0);
    KOAuxInSignalGenerator& generator = *wrapper->signalGenerator();
    // A dictionary whose KOType names another class is ignored, so the 50 Hz value never applies
    // and 1000 Hz stays.
    wrapper->loadSettingsFromDictionary({{QStringLiteral("KOType"), QStringLiteral("Other")},
                                         {QStringLiteral("SignalGenerator.Frequency"), 50.0}});
    EXPECT_EQ(generator.Frequency(), 1000.0f);

    // Every missing value reads as 0 and passes the setters' limits. Frequency 0 rises to 10 Hz
    // and sweep low to 10 Hz, while sweep high stays 0. Speed 0 gives factor 1, and visibility 0
    // leaves the window hidden.
    wrapper->loadSettingsFromDictionary(
        {{QStringLiteral("KOType"), QStringLiteral("KOSignalGeneratorWrapper")}});
    EXPECT_EQ(generator.Frequency(), 10.0f);
    EXPECT_EQ(generator.Amplitude(), 0.0f);
    EXPECT_EQ(generator.SweepLow(), 10.0f);
    EXPECT_EQ(generator.SweepHigh(), 0.0f);
    EXPECT_EQ(generator.Synthesis().sweepFactor(), 1.0);
    EXPECT_EQ(generator.SignalType(), 0);
    EXPECT_FALSE(generator.Mute());
    EXPECT_FALSE(wrapper->isWindowVisible());

    struct Case {
        QVariant stored;
        std::int32_t type;
    };
    // 9 is brought down to 3 and -4 up to 0. The unsigned maximum lands on 3 rather than 0, so it
    // is not read as -1. The tab follows each type.
    for (const Case& c :
         {Case{QVariant(9), 3}, Case{QVariant(-4), 0},
          Case{QVariant::fromValue(std::uint32_t(4294967295u)), 3}, Case{QVariant(2), 2}}) {
        wrapper->loadSettingsFromDictionary(
            {{QStringLiteral("KOType"), QStringLiteral("KOSignalGeneratorWrapper")},
             {QStringLiteral("SignalGenerator.Signal.Type"), c.stored}});
        EXPECT_EQ(generator.SignalType(), c.type) << c.stored.toString().toStdString();
        EXPECT_EQ(wrapper->tabView()->currentIndex(), c.type);
    }
}

// Written when the generator is removed, read by the next one: also under a decimal-comma
// locale, the window where it was; a file that cannot be read leaves the defaults of a fresh
// generator.
TEST_F(SignalGeneratorWrapperTest, TheUserDefaultKeepsTheSettingsForTheNextGenerator) {
    const QRect kFrame(200, 150, 520, 300);
    // The values must survive writing and reading both in the C locale and in one that writes
    // decimals with a comma.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active()) {
            GTEST_SKIP() << locale << " is not installed";
        }
        const QString path = freshPath("generator-defaults");
        {
            UserDefaults store(path);
            KOSignalGeneratorWrapper::Options options;
            options.output = std::make_unique<ManualOutput>(48000.0, true);
            options.defaults = &store;
            KOSignalGeneratorWrapper wrapper(std::move(options));
            wrapper.setF(1234.5f);
            wrapper.setA(0.25f);
            wrapper.setSweepB(20.5f, 15000.25f);
            wrapper.setSweepSpeed(1.5f);
            wrapper.setSignalType(1);
            wrapper.setMute(true);
            wrapper.showWindow(nullptr);
            wrapper.window()->setGeometry(kFrame);
        }
        // A new store on the same path sees only what reached the file.
        UserDefaults reread(path);
        const QVariantMap saved = reread.dictionaryForKey(kSettings);
        ASSERT_FALSE(saved.isEmpty()) << locale;
        EXPECT_EQ(saved.value(QStringLiteral("SignalGenerator.Frequency")).toDouble(), 1234.5);
        EXPECT_EQ(saved.value(QStringLiteral("Window.IsVisible")).toInt(), 1);
        EXPECT_TRUE(
            saved.value(QStringLiteral("Window.Frame")).toString().startsWith("200 150 520 300 "));

        KOSignalGeneratorWrapper::Options options;
        options.output = std::make_unique<ManualOutput>(48000.0, true);
        options.defaults = &reread;
        // The next wrapper takes its settings from the defaults when it is built.
        KOSignalGeneratorWrapper next(std::move(options));
        const KOAuxInSignalGenerator& generator = *next.signalGenerator();
        EXPECT_EQ(generator.Frequency(), 1234.5f) << locale;
        EXPECT_EQ(generator.Amplitude(), 0.25f) << locale;
        EXPECT_EQ(generator.SweepLow(), 20.5f) << locale;
        EXPECT_EQ(generator.SweepHigh(), 15000.25f) << locale;
        EXPECT_NEAR(generator.SweepSpeed(), 1.5f, 1e-3f) << locale;
        EXPECT_EQ(generator.SignalType(), 1) << locale;
        EXPECT_TRUE(generator.Mute()) << locale;
        EXPECT_TRUE(next.isWindowVisible()) << locale;
        EXPECT_EQ(next.window()->geometry(), kFrame) << locale;
        EXPECT_EQ(next.frequencyTextField()->text(), QStringLiteral("1234")) << locale;
    }

    // The file is cut off inside the dictionary, so the plist cannot be parsed.
    const QString damaged = freshPath("damaged-defaults");
    {
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\"?><plist><dict><key>SignalGenerator.Settings</key>");
    }
    UserDefaults store(damaged);
    KOSignalGeneratorWrapper::Options options;
    options.output = std::make_unique<ManualOutput>(48000.0, true);
    options.defaults = &store;
    // Built on the unreadable store, it keeps a fresh generator's 1000 Hz, and a file with the
    // .unreadable suffix exists afterwards.
    KOSignalGeneratorWrapper fresh(std::move(options));
    EXPECT_EQ(fresh.signalGenerator()->Frequency(), 1000.0f);
    EXPECT_TRUE(QFile::exists(damaged + QStringLiteral(".unreadable")));
}

namespace {

// Keeps the auxiliary channels 2 and 3 of every buffer the engine hands out.
class AuxRecorder : public ZOInputClient {
public:
    // Fewer than four buffers means the generator's channels are not there yet. The mutex guards
    // the vectors between Process and the test's reads.
    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        if (buffers->mNumberBuffers < 4) {
            return;
        }
        const auto* left = static_cast<const float*>(buffers->mBuffers[2].mData);
        const auto* right = static_cast<const float*>(buffers->mBuffers[3].mData);
        std::lock_guard lock(mutex);
        this->left.insert(this->left.end(), left, left + frames);
        this->right.insert(this->right.end(), right, right + frames);
    }
    // Only the count is kept; channel changes are ignored.
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}

    std::mutex mutex;
    std::vector<float> left;
    std::vector<float> right;
};

class SignalGeneratorSessionTest : public ::testing::TestWithParam<const char*> {
protected:
    // The input is manual, so frames move only when the test pumps it; with two channels, the
    // generator's pair become channels 2 and 3.
    void SetUp() override {
        koru::platform::VirtualInputConfig config;
        config.name = QStringLiteral("Generator Test Input");
        config.channels = 2;
        config.sampleRate = 48000.0;
        config.manual = true;
        input = registry.addVirtualInput(config);
        collector = KODataCollectorThread::createPrivate();
    }
    // The device goes before its input is removed from the registry.
    void TearDown() override {
        device.reset();
        registry.removeDevice(input);
    }

    // Speakers at 44.1 kHz that refuse the engine's 48 kHz.
    std::unique_ptr<KOAudioDevice> makeDevice() {
        KOAudioDevice::Services services;
        services.collector = collector.get();
        auto made = std::make_unique<KOAudioDevice>(registry, services);
        KOAudioDevice* raw = made.get();
        // Each call builds new Options because the output is a unique_ptr moved into the wrapper.
        // speakers therefore always points at the newest wrapper's output. The engine rate is read
        // from the device when the factory runs.
        const auto options = [this, raw] {
            KOSignalGeneratorWrapper::Options options;
            auto output = std::make_unique<ManualOutput>(44100.0, false);
            speakers = output.get();
            options.output = std::move(output);
            options.defaults = &defaults;
            options.engineSampleRate = raw->nominalSampleRate();
            return options;
        };
        koru::AuxInputWrapperFactory factory;
        // Both factory entries copy the options lambda, whose raw device pointer stays valid
        // because the device owns the factory.
        factory.create = [options] {
            return std::make_unique<KOSignalGeneratorWrapper>(options());
        };
        factory.createWithDictionary = [options](const QVariantMap& dictionary) {
            auto wrapper = std::make_unique<KOSignalGeneratorWrapper>(options());
            wrapper->loadSettingsFromDictionary(dictionary);
            return wrapper;
        };
        // addSignalGenerator and loading a session both create wrappers through this factory.
        made->setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator, factory);
        made->createAudioDevice(input);
        return made;
    }
    KOSignalGeneratorWrapper* wrapper() const {
        // The cast holds because the factory above is the only way this device gets a generator.
        return static_cast<KOSignalGeneratorWrapper*>(device->signalGenerator());
    }

    // Members are destroyed in reverse, so the device goes before the defaults, collector and
    // registry it uses.
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::uint32_t input = 0;
    std::unique_ptr<KODataCollectorThread> collector;
    UserDefaults defaults{freshPath("session-defaults")};
    ManualOutput* speakers = nullptr;
    std::unique_ptr<KOAudioDevice> device;
};

// Largest absolute sample; an empty vector gives 0.
double peakOf(const std::vector<float>& x) {
    double peak = 0.0;
    for (const float v : x) {
        peak = std::max(peak, double(std::fabs(v)));
    }
    return peak;
}

} // namespace

// The generator's tone arrives on the engine's auxiliary channels at its frequency and level
// though the speakers run at another rate; its settings travel through a session file and are
// restored by the audio device, also under a decimal-comma locale.
TEST_P(SignalGeneratorSessionTest, TheToneReachesTheEngineAndTheSettingsTravelInSessions) {
    // A null parameter runs in the current locale; otherwise the locale is held for the whole
    // test.
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active()) {
            GTEST_SKIP() << GetParam() << " is not installed";
        }
    }
    device = makeDevice();
    AuxRecorder recorder;
    device->addInputClient(&recorder);
    device->start();
    device->addSignalGenerator();
    ASSERT_NE(wrapper(), nullptr);
    // The two input channels plus the generator's two.
    EXPECT_EQ(device->totalNumberChannels(), 4u);
    EXPECT_EQ(device->nameForChannelAtIndex(2), QStringLiteral("Signal Generator 1"));
    EXPECT_TRUE(wrapper()->isWindowVisible()); // adding shows the window
    wrapper()->setF(1000.0f);
    wrapper()->setA(0.5f);

    // Speakers and input take turns, as their two clocks would.
    for (int pass = 0; pass < 40; ++pass) {
        speakers->pull(1024);
        ASSERT_TRUE(registry.virtualInput(input)->pump(1024));
    }
    {
        std::lock_guard lock(recorder.mutex);
        // Skip what the engine held before the generator's first frames arrived.
        const std::vector<float> left(recorder.left.begin() + 4096, recorder.left.end());
        // After dropping 4096 frames, at least 20 buffers of 1024 must remain for the measurement.
        ASSERT_GE(left.size(), 20u * 1024u);
        // The tone is measured at the engine's 48 kHz, not the speakers' 44.1 kHz.
        EXPECT_NEAR(koru::test::frequencyOf(left, 48000.0), 1000.0, 0.5);
        EXPECT_NEAR(peakOf(left), 0.5, 1e-3);
        // The whole recording matches on both channels, so the tone reaches both sides alike.
        EXPECT_EQ(recorder.left, recorder.right);
    }

    wrapper()->setSweepB(30.0f, 12000.5f);
    wrapper()->setSweepSpeed(0.75f);
    wrapper()->setF(2345.5f);
    wrapper()->setSignalType(2);
    wrapper()->setMute(true);
    // Hidden before saving, so the session records an invisible window.
    wrapper()->window()->hide();
    // The dictionary is taken while the device still runs, before the recorder is removed and the
    // device stops.
    const QVariantMap saved = device->dictionaryRepresentation();
    device->getKOAD()->RemoveClient(&recorder);
    device->stop();

    const QString path = freshPath("session");
    // Written as XML and read back, so the numbers pass through text under the active locale.
    ASSERT_TRUE(koru::platform::PropertyList::write(path, saved, koru::platform::PlistFormat::Xml));
    const auto read = koru::platform::PropertyList::read(path);
    ASSERT_TRUE(read.ok()) << read.error.toStdString();

    device.reset();
    defaults.removeObjectForKey(kSettings); // only the session speaks
    device = makeDevice();
    // The device rebuilds the generator through the factory's dictionary entry.
    device->loadSettingsFromDictionary(read.value);
    ASSERT_NE(wrapper(), nullptr);
    const KOAuxInSignalGenerator& generator = *wrapper()->signalGenerator();
    EXPECT_EQ(generator.Frequency(), 2345.5f);
    // 0.5 was set before the tone check and never changed, so it must survive too.
    EXPECT_EQ(generator.Amplitude(), 0.5f);
    EXPECT_EQ(generator.SweepLow(), 30.0f);
    EXPECT_EQ(generator.SweepHigh(), 12000.5f);
    EXPECT_NEAR(generator.SweepSpeed(), 0.75f, 1e-3f);
    EXPECT_EQ(generator.SignalType(), 2);
    EXPECT_TRUE(generator.Mute());
    // The restored generator runs at the engine's rate, not the speakers' 44.1 kHz.
    EXPECT_EQ(generator.SampleRate(), 48000.0);
    EXPECT_FALSE(wrapper()->isWindowVisible());
    EXPECT_EQ(device->totalNumberChannels(), 4u);
}

// Runs the session test once in the current locale and once with decimal commas.
INSTANTIATE_TEST_SUITE_P(Locales, SignalGeneratorSessionTest,
                         ::testing::Values(nullptr, "de_DE.UTF-8"));
