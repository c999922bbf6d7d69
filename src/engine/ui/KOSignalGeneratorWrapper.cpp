/*
 * Builds the signal generator's window and keeps its controls and the generator in step. Each
 * control's signal goes to a handler that converts the position or typed text, calls a setter on
 * the generator, then calls a show method that reads the value back from the generator into both
 * the field and the slider. Show methods block the slider's signals while setting it, so the
 * readback does not re-enter the handler. Frequencies map logarithmically between 10 Hz and the
 * Nyquist frequency; amplitude and output volume follow the cube of their sliders. Settings move
 * through the user defaults at construction, destruction and quit, and through the dictionary
 * methods for sessions.
 */
#include "engine/ui/KOSignalGeneratorWrapper.h"

#include "engine/KOAudioDevice.h"
#include "engine/KOAuxInSignalGenerator.h"
#include "engine/ui/KOAuxInWrapper.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/MainThread.h"
#include "platform/log/Log.h"
#include "utility/NumberScanner.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"
#include "utility/ui/RangeSlider.h"
#include "utility/ui/WindowFrame.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>

namespace {

using koru::utility::text;

// Tab identifiers in signal type order.
constexpr std::array<const char*, 4> kTabIdentifiers = {"sine", "sweep", "pink", "white"};

// Rounds to whole hertz, so 999.6 shows as "1000".
QString hertzText(float frequency) {
    return QString::fromStdString(fmt::format("{:.0f}", frequency));
}

// Takes only the leading number, so trailing text such as a unit is ignored; an empty result makes
// every caller redisplay the generator's current value instead.
std::optional<double> numberIn(const QLineEdit& field) {
    return koru::utility::NumberScanner::leadingDouble(field.text());
}

QLineEdit* numberField(QWidget* parent, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(text(name));
    field->setAlignment(Qt::AlignRight);
    field->setFixedWidth(80);
    return field;
}

// Every frequency, amplitude and volume slider spans 0 to kSliderSteps (10000), and a position p
// is read as p / 10000 before the frequency or cube maps apply.
QSlider* positionSlider(QWidget* parent, const char* name) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(text(name));
    slider->setRange(0, KOSignalGeneratorWrapper::kSliderSteps);
    // An arrow key moves a hundredth of the way, a click beside the knob a tenth: with the
    // fine resolution's default steps neither got anywhere audible.
    slider->setSingleStep(KOSignalGeneratorWrapper::kSliderSteps / 100);
    slider->setPageStep(KOSignalGeneratorWrapper::kSliderSteps / 10);
    slider->setMinimumWidth(240);
    return slider;
}

} // namespace

KOSignalGeneratorWrapper::KOSignalGeneratorWrapper(Options options)
    : mDefaults(options.defaults ? *options.defaults
                                 : koru::platform::UserDefaults::standardUserDefaults()) {
    koru::log::info("initializing a signal generator");
    mGen = std::make_unique<KOAuxInSignalGenerator>(std::move(options.output));
    if (options.engineSampleRate > 0.0) {
        mGen->SetEngineSampleRate(options.engineSampleRate);
    }
    // The widgets must exist before awakeFromNib and loadSettingsFromDictionary run, since both
    // write into them through the show methods.
    buildWindow();
    awakeFromNib();
    // A stored value that is absent or not a map leaves the generator's own starting values on
    // display.
    const QVariant saved = mDefaults.objectForKey(text(kSettingsDefault));
    if (saved.typeId() == QMetaType::QVariantMap) {
        loadSettingsFromDictionary(saved.toMap());
    }
    // The device holding the generator is never destroyed: save on the way out as well.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // The connection is kept so the destructor can drop it before saving on its own.
        mQuitConnection = connect(application, &QCoreApplication::aboutToQuit, this,
                                  &KOSignalGeneratorWrapper::saveSettings);
    }
    // The handler posts awakeFromNib to the main thread with this as context; the frequency
    // sliders are placed again because x() and f() depend on the generator's sample rate.
    mReloadToken = koru::platform::observeNotification(
        text(KOAudioDevice::kReloadAudioPropNotification), nullptr,
        [this](const koru::platform::Notification&) {
            koru::platform::postToMainThread(this, [this] { awakeFromNib(); });
        });
}

// The reload observer and quit connection go first so neither can call in mid-teardown; saving
// must come before mGen.reset(), because saveSettings writes nothing without a generator.
KOSignalGeneratorWrapper::~KOSignalGeneratorWrapper() {
    mReloadToken.reset();
    disconnect(mQuitConnection);
    saveSettings();
    if (mWindow) {
        mWindow->close();
    }
    mGen.reset();
}

koru::AuxInputWrapperFactory KOSignalGeneratorWrapper::factory(KOAudioDevice& device) {
    // A fresh Options per call, because its output unit is a unique_ptr that cannot be shared; the
    // lambda holds the device by reference, so the device must outlive the factory.
    const auto options = [&device] {
        Options options;
        options.engineSampleRate = device.nominalSampleRate();
        options.output = std::make_unique<koru::platform::AudioOutputUnit>(device.deviceRegistry());
        return options;
    };
    koru::AuxInputWrapperFactory made;
    made.create = [options] { return std::make_unique<KOSignalGeneratorWrapper>(options()); };
    made.createWithDictionary = [options](const QVariantMap& dictionary) {
        auto wrapper = std::make_unique<KOSignalGeneratorWrapper>(options());
        // The constructor has already loaded the user defaults; this second load lets the
        // session's values replace them, and it is ignored when the dictionary's KOType is another
        // class's.
        wrapper->loadSettingsFromDictionary(dictionary);
        return wrapper;
    };
    return made;
}

void KOSignalGeneratorWrapper::buildWindow() {
    // The window has no parent and is owned by mWindow; every control is parented to it or to a
    // tab page.
    mWindow = std::make_unique<QWidget>();
    mWindow->setObjectName(text(kNibName));
    mWindow->setWindowTitle(tr("Signal Generator"));
    QWidget* window = mWindow.get();
    auto* layout = new QVBoxLayout(window);

    mTabView = new QTabWidget(window);
    mTabView->setObjectName(QStringLiteral("tabView"));
    const std::array<QString, 4> titles = {tr("Sine"), tr("Sweep"), tr("Pink Noise"),
                                           tr("White Noise")};
    std::array<QWidget*, 4> pages{};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages[i] = new QWidget(mTabView);
        // The page's name is how tabSelected maps a tab back to a signal type.
        pages[i]->setObjectName(text(kTabIdentifiers[i]));
        mTabView->addTab(pages[i], titles[i]);
    }

    auto* sine = new QHBoxLayout(pages[0]);
    sine->addWidget(new QLabel(tr("Frequency:"), pages[0]));
    mFrequencySlider = positionSlider(pages[0], "frequencySlider");
    sine->addWidget(mFrequencySlider, 1);
    mFrequencyTextField = numberField(pages[0], "frequencyTextField");
    sine->addWidget(mFrequencyTextField);
    sine->addWidget(new QLabel(tr("Hz"), pages[0]));

    auto* sweep = new QGridLayout(pages[1]);
    sweep->addWidget(new QLabel(tr("Range:"), pages[1]), 0, 0);
    mSweepBoundsSlider = new koru::RangeSlider(pages[1]);
    mSweepBoundsSlider->setObjectName(QStringLiteral("sweepBoundsSlider"));
    // The range slider works directly in positions 0 to 1, not in slider steps.
    mSweepBoundsSlider->setRange(0.0, 1.0);
    sweep->addWidget(mSweepBoundsSlider, 0, 1, 1, 4);
    mSweepLoTextField = numberField(pages[1], "sweepLoTextField");
    mSweepHiTextField = numberField(pages[1], "sweepHiTextField");
    sweep->addWidget(mSweepLoTextField, 1, 1);
    sweep->addWidget(new QLabel(tr("Hz to"), pages[1]), 1, 2);
    sweep->addWidget(mSweepHiTextField, 1, 3);
    sweep->addWidget(new QLabel(tr("Hz"), pages[1]), 1, 4);
    sweep->addWidget(new QLabel(tr("Speed:"), pages[1]), 2, 0);
    mSweepSpeedSlider = new QSlider(Qt::Horizontal, pages[1]);
    mSweepSpeedSlider->setObjectName(QStringLiteral("sweepSpeedSlider"));
    // Hundredths: 0.01 becomes 1 and 10.0 becomes 1000.
    mSweepSpeedSlider->setRange(int(std::lround(kSweepSpeedMinimum * 100)),
                                int(std::lround(kSweepSpeedMaximum * 100)));
    sweep->addWidget(mSweepSpeedSlider, 2, 1, 1, 4);

    // The noise pages have no controls of their own; the stretch only keeps them laid out.
    for (std::size_t i = 2; i < 4; ++i) {
        auto* noise = new QVBoxLayout(pages[i]);
        noise->addStretch();
    }
    layout->addWidget(mTabView);

    auto* levels = new QGridLayout;
    levels->addWidget(new QLabel(tr("Amplitude:"), window), 0, 0);
    mAmplitudeSlider = positionSlider(window, "amplitudeSlider");
    levels->addWidget(mAmplitudeSlider, 0, 1);
    mAmplitudeTextField = numberField(window, "amplitudeTextField");
    levels->addWidget(mAmplitudeTextField, 0, 2);
    levels->addWidget(new QLabel(tr("dB"), window), 0, 3);
    levels->addWidget(new QLabel(tr("Output Volume:"), window), 1, 0);
    mOutVolumeSlider = positionSlider(window, "outVolumeSlider");
    levels->addWidget(mOutVolumeSlider, 1, 1);
    mOutVolumeTextField = numberField(window, "outVolumeTextField");
    // The field spans the unit column because volumeText writes its own "dB".
    levels->addWidget(mOutVolumeTextField, 1, 2, 1, 2);
    layout->addLayout(levels);
    mMuteCheckBox = new QCheckBox(tr("Mute"), window);
    mMuteCheckBox->setObjectName(QStringLiteral("muteCheckBox"));
    layout->addWidget(mMuteCheckBox);

    // These signals fire only on user changes that reach the handler; programmatic updates are
    // made with the widgets' signals blocked.
    connect(mTabView, &QTabWidget::currentChanged, this, &KOSignalGeneratorWrapper::tabSelected);
    connect(mFrequencySlider, &QSlider::valueChanged, this,
            &KOSignalGeneratorWrapper::frequencySliderMoved);
    connect(mFrequencyTextField, &QLineEdit::editingFinished, this,
            &KOSignalGeneratorWrapper::frequencyFieldEdited);
    connect(mAmplitudeSlider, &QSlider::valueChanged, this,
            &KOSignalGeneratorWrapper::amplitudeSliderMoved);
    connect(mAmplitudeTextField, &QLineEdit::editingFinished, this,
            &KOSignalGeneratorWrapper::amplitudeFieldEdited);
    connect(mSweepBoundsSlider, &koru::RangeSlider::valuesChanged, this,
            &KOSignalGeneratorWrapper::sweepBoundsSliderMoved);
    connect(mSweepLoTextField, &QLineEdit::editingFinished, this,
            &KOSignalGeneratorWrapper::sweepFieldsEdited);
    connect(mSweepHiTextField, &QLineEdit::editingFinished, this,
            &KOSignalGeneratorWrapper::sweepFieldsEdited);
    connect(mSweepSpeedSlider, &QSlider::valueChanged, this,
            &KOSignalGeneratorWrapper::sweepSpeedSliderMoved);
    connect(mOutVolumeSlider, &QSlider::valueChanged, this,
            [this](int position) { setOutVolume(double(position) / kSliderSteps); });
    connect(mOutVolumeTextField, &QLineEdit::editingFinished, this,
            &KOSignalGeneratorWrapper::outVolumeFieldEdited);
    connect(mMuteCheckBox, &QCheckBox::toggled, this, &KOSignalGeneratorWrapper::setMute);
}

void KOSignalGeneratorWrapper::awakeFromNib() {
    // Re-reads every value from the generator into the controls; without a generator nothing is
    // shown.
    if (!mGen) {
        return;
    }
    showFrequency();
    showSweepBounds();
    showSweepSpeed();
    showAmplitude();
    showOutVolume(mGen->Volume());
    selectTabForType(mGen->SignalType());
    // Blocked so the checkbox's toggled signal does not call setMute and fire the mute callback on
    // a mere redisplay.
    const QSignalBlocker quiet(mMuteCheckBox);
    mMuteCheckBox->setChecked(mGen->Mute());
}

QString KOSignalGeneratorWrapper::identifier() const {
    return koru::auxInputTypeName(koru::AuxInputKind::SignalGenerator);
}

KOAuxInput* KOSignalGeneratorWrapper::auxInput() {
    return mGen.get();
}

void KOSignalGeneratorWrapper::showWindow(const void*) {
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
}

bool KOSignalGeneratorWrapper::isWindowVisible() const {
    return mWindow && mWindow->isVisible();
}

// ---- slider maps ----------------------------------------------------------------------------

double KOSignalGeneratorWrapper::x(double frequency) const {
    // Decades from 10 Hz up to Nyquist. At 48000 Hz, Nyquist 24000 gives 4.380 − 1 = 3.380, so
    // 1000 Hz maps to (3 − 1) / 3.380 ≈ 0.592.
    const double decades = std::log10(mGen->SampleRate() / 2.0) - 1.0;
    // The negated test also catches NaN; a rate of 20 Hz or less gives no range, so every
    // frequency maps to 0.
    if (!(decades > 0.0)) {
        return 0.0;
    }
    return (std::log10(frequency) - 1.0) / decades;
}

double KOSignalGeneratorWrapper::f(double position) const {
    // Inverse of x(): position 0 gives 10 Hz, 1 gives Nyquist; at 48000 Hz, 0.5 gives 10^(1.690 +
    // 1) ≈ 490 Hz. The min keeps rounding from passing Nyquist.
    const double nyquist = mGen->SampleRate() / 2.0;
    const double decades = std::log10(nyquist) - 1.0;
    return std::min(nyquist, std::pow(10.0, position * decades + 1.0));
}

int KOSignalGeneratorWrapper::sliderPosition(double position) const {
    // +inf becomes 1; −inf (from log10 of 0 Hz) and NaN become 0, since NaN > 0 is false. Then
    // 0.592 rounds to step 5917.
    if (!std::isfinite(position)) {
        position = position > 0.0 ? 1.0 : 0.0;
    }
    return int(std::lround(std::clamp(position, 0.0, 1.0) * kSliderSteps));
}

// ---- setters --------------------------------------------------------------------------------

void KOSignalGeneratorWrapper::setF(float frequency) {
    // The display shows what the generator reports afterwards, not the requested value.
    mGen->SetFrequency(frequency);
    showFrequency();
}

// The field needs no blocker because setText does not emit editingFinished; without the slider's
// blocker, valueChanged would call setF with the slider's rounded frequency and replace a typed
// one.
void KOSignalGeneratorWrapper::showFrequency() {
    const float frequency = mGen->Frequency();
    mFrequencyTextField->setText(hertzText(frequency));
    const QSignalBlocker quiet(mFrequencySlider);
    mFrequencySlider->setValue(sliderPosition(x(frequency)));
}

void KOSignalGeneratorWrapper::frequencySliderMoved(int position) {
    // Position 5000 is 0.5, about 490 Hz at a 48000 Hz rate.
    setF(float(f(double(position) / kSliderSteps)));
}

void KOSignalGeneratorWrapper::frequencyFieldEdited() {
    if (const std::optional<double> value = numberIn(*mFrequencyTextField)) {
        setF(float(*value));
    } else {
        showFrequency();
    }
}

void KOSignalGeneratorWrapper::setA(float amplitude) {
    // Clamped to 0 to 1, and NaN or infinity become silence.
    mGen->SetAmplitude(std::isfinite(amplitude) ? std::clamp(amplitude, 0.0f, 1.0f) : 0.0f);
    showAmplitude();
}

void KOSignalGeneratorWrapper::showAmplitude() {
    const float amplitude = mGen->Amplitude();
    // Decibels are 20·log10(a): 0.5 shows "-6.0", 0 shows "-inf".
    mAmplitudeTextField->setText(
        amplitude > 0.0f
            ? QString::fromStdString(fmt::format("{:.1f}", 20.0 * std::log10(double(amplitude))))
            : QStringLiteral("-inf"));
    const QSignalBlocker quiet(mAmplitudeSlider);
    // The cube root inverts the slider's cube: amplitude 0.125 sits at 0.5, step 5000.
    mAmplitudeSlider->setValue(sliderPosition(std::cbrt(double(amplitude))));
}

void KOSignalGeneratorWrapper::amplitudeSliderMoved(int position) {
    // Step 5000 is 0.5, cubed to 0.125, shown as -18.1 dB.
    const double p = double(position) / kSliderSteps;
    setA(float(p * p * p));
}

void KOSignalGeneratorWrapper::amplitudeFieldEdited() {
    if (const std::optional<double> decibels = numberIn(*mAmplitudeTextField)) {
        // Positive decibels are capped at 0, giving at most full amplitude; -6 gives about 0.501.
        setA(float(std::pow(10.0, std::min(0.0, *decibels) / 20.0)));
    } else {
        showAmplitude();
    }
}

void KOSignalGeneratorWrapper::setSweepB(float low, float high) {
    // The bounds go to the generator as given; the readback shows whatever it keeps.
    mGen->SetSweepBounds(low, high);
    showSweepBounds();
}

void KOSignalGeneratorWrapper::showSweepBounds() {
    const float low = mGen->SweepLow();
    const float high = mGen->SweepHigh();
    mSweepLoTextField->setText(hertzText(low));
    mSweepHiTextField->setText(hertzText(high));
    // Rounds each bound to the 1/10000 grid of the other sliders before handing the range slider a
    // position from 0 to 1.
    const auto knob = [this](float frequency) {
        return double(sliderPosition(x(frequency))) / kSliderSteps;
    };
    mSweepBoundsSlider->setValues(knob(low), knob(high));
}

void KOSignalGeneratorWrapper::sweepBoundsSliderMoved(double low, double high) {
    setSweepB(float(f(low)), float(f(high)));
}

// Either field's edit reads both; if one has no leading number, both show the generator's bounds
// again.
void KOSignalGeneratorWrapper::sweepFieldsEdited() {
    const std::optional<double> low = numberIn(*mSweepLoTextField);
    const std::optional<double> high = numberIn(*mSweepHiTextField);
    if (low && high) {
        setSweepB(float(*low), float(*high));
    } else {
        showSweepBounds();
    }
}

void KOSignalGeneratorWrapper::setSweepSpeed(float speed) {
    mGen->SetSweepSpeed(speed);
    showSweepSpeed();
}

void KOSignalGeneratorWrapper::showSweepSpeed() {
    const QSignalBlocker quiet(mSweepSpeedSlider);
    const double speed = double(mGen->SweepSpeed());
    // Speed 0.25 sits at 25; NaN or infinity becomes 0, which QSlider clamps to its minimum of 1.
    mSweepSpeedSlider->setValue(int(std::lround(std::isfinite(speed) ? speed * 100.0 : 0.0)));
}

void KOSignalGeneratorWrapper::sweepSpeedSliderMoved(int position) {
    // Position 150 is speed 1.5.
    setSweepSpeed(float(position) / 100.0f);
}

void KOSignalGeneratorWrapper::setOutVolume(double position) {
    // Position 0.5 gives gain 0.125; out-of-range positions are clamped and NaN or infinity gives
    // silence.
    const double p = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
    const auto gain = float(p * p * p);
    // A failing SetVolume is logged, and the display still shows the gain that was asked for.
    try {
        mGen->SetVolume(gain);
    } catch (const std::exception& failure) {
        koru::log::warn("Signal generator: the output volume could not be set ({})",
                        failure.what());
    }
    showOutVolume(gain);
}

void KOSignalGeneratorWrapper::outVolumeFieldEdited() {
    // "-inf" has no number for numberIn, so it is matched first. -18 dB gives gain 0.126, whose
    // cube root 0.501 setOutVolume cubes back to 0.126.
    const QString typed = mOutVolumeTextField->text().trimmed();
    if (typed.startsWith(QStringLiteral("-inf"), Qt::CaseInsensitive)) {
        setOutVolume(0.0);
    } else if (const std::optional<double> decibels = numberIn(*mOutVolumeTextField)) {
        // "-20" and "-20 dB" alike; the speakers get no more than the signal's own level.
        setOutVolume(std::cbrt(std::pow(10.0, std::min(0.0, *decibels) / 20.0)));
    } else {
        showOutVolume(mGen->Volume());
    }
}

void KOSignalGeneratorWrapper::showOutVolume(float gain) {
    // Uses the aux input window's volume format, so both windows write gains alike.
    mOutVolumeTextField->setText(KOAuxInWrapper::volumeText(gain));
    const QSignalBlocker quiet(mOutVolumeSlider);
    mOutVolumeSlider->setValue(sliderPosition(std::cbrt(double(gain))));
}

void KOSignalGeneratorWrapper::setMute(bool mute) {
    // Unlike the other setters, this one checks for a generator; without one only the checkbox and
    // the callback are updated.
    if (mGen) {
        mGen->SetMute(mute);
    }
    {
        // Blocked so the checkbox's toggled signal does not call setMute again.
        const QSignalBlocker quiet(mMuteCheckBox);
        mMuteCheckBox->setChecked(mute);
    }
    if (mMuteStatusChanged) {
        // The callback gets the mute read back, which is false when there is no generator.
        mMuteStatusChanged(this->mute());
    }
}

bool KOSignalGeneratorWrapper::mute() const {
    return mGen && mGen->Mute();
}

void KOSignalGeneratorWrapper::toggleMute() {
    setMute(!mute());
}

void KOSignalGeneratorWrapper::setSignalType(std::int32_t type) {
    mGen->SetSignalType(type);
    selectTabForType(type);
}

void KOSignalGeneratorWrapper::selectTabForType(std::int32_t type) {
    // The type is the tab index; anything outside the four leaves the current tab.
    if (type < 0 || type >= std::int32_t(kTabIdentifiers.size())) {
        return;
    }
    // Blocked so tabSelected does not set the same type on the generator again.
    const QSignalBlocker quiet(mTabView);
    mTabView->setCurrentIndex(type);
}

void KOSignalGeneratorWrapper::tabSelected(int index) {
    // An index with no page, such as -1, gives an empty name that matches no identifier, so the
    // type stays.
    const QString identifier =
        mTabView->widget(index) ? mTabView->widget(index)->objectName() : QString();
    for (std::size_t type = 0; type < kTabIdentifiers.size(); ++type) {
        if (identifier == text(kTabIdentifiers[type])) {
            mGen->SetSignalType(std::int32_t(type));
            return;
        }
    }
}

// ---- settings -------------------------------------------------------------------------------

QVariantMap KOSignalGeneratorWrapper::dictionaryRepresentation() const {
    // Values are read from the generator, not from the controls; the signal type is written
    // unsigned and visibility as 1 or 0.
    QVariantMap dictionary;
    dictionary.insert(text(kTypeKey), identifier());
    dictionary.insert(text(kFrequencyKey), double(mGen->Frequency()));
    dictionary.insert(text(kAmplitudeKey), double(mGen->Amplitude()));
    dictionary.insert(text(kSweepLowKey), double(mGen->SweepLow()));
    dictionary.insert(text(kSweepHighKey), double(mGen->SweepHigh()));
    dictionary.insert(text(kSweepSpeedKey), double(mGen->SweepSpeed()));
    dictionary.insert(text(kSignalTypeKey), QVariant::fromValue(std::uint32_t(mGen->SignalType())));
    dictionary.insert(text(kWindowIsVisibleKey), isWindowVisible() ? 1 : 0);
    dictionary.insert(text(kMuteKey), mGen->Mute());
    // A window never shown has no place of its own yet.
    if (mWindow && mWindow->windowHandle()) {
        dictionary.insert(text(kWindowFrameKey), koru::windowFrameString(*mWindow));
    }
    return dictionary;
}

void KOSignalGeneratorWrapper::loadSettingsFromDictionary(const QVariantMap& dictionary) {
    // Settings written by another class, or a dictionary without KOType, change nothing.
    if (!mGen || dictionary.value(text(kTypeKey)).toString() != identifier()) {
        return;
    }
    setMute(ZODictionary::boolForKey(dictionary, text(kMuteKey), false));
    const float frequency = ZODictionary::floatForKey(dictionary, text(kFrequencyKey));
    const float amplitude = ZODictionary::floatForKey(dictionary, text(kAmplitudeKey));
    const float low = ZODictionary::floatForKey(dictionary, text(kSweepLowKey));
    const float high = ZODictionary::floatForKey(dictionary, text(kSweepHighKey));
    std::int32_t type = ZODictionary::intForKey(dictionary, text(kSignalTypeKey));
    // Each setter limits and reads back its value, so a missing key's 0 shows as the generator
    // holds it.
    setF(frequency);
    setA(amplitude);
    setSweepB(low, high);
    setSweepSpeed(ZODictionary::floatForKey(dictionary, text(kSweepSpeedKey)));
    // With four types, last is 3: a stored 9 becomes 3 and -2 becomes 0, each with a warning.
    const std::int32_t last = std::int32_t(kTabIdentifiers.size()) - 1;
    if (type < 0 || type > last) {
        koru::log::warn("Signal generator: signal type {} is none of the four; {} taken", type,
                        std::clamp(type, 0, last));
        type = std::clamp(type, 0, last);
    }
    setSignalType(type);
    // The frame is applied before any show, so a window marked visible opens at its restored
    // place; a frame that cannot be read is logged and the window stays where it is.
    const QVariant frame = dictionary.value(text(kWindowFrameKey));
    if (frame.typeId() == QMetaType::QString &&
        !koru::setWindowFrameFromString(*mWindow, frame.toString())) {
        koru::log::warn("Signal generator: unreadable window frame \"{}\"",
                        frame.toString().toStdString());
    }
    if (ZODictionary::boolForKey(dictionary, text(kWindowIsVisibleKey))) {
        showWindow(this);
    }
}

void KOSignalGeneratorWrapper::saveSettings() const {
    // The whole dictionary is written, including whether the window is visible now.
    if (mGen) {
        mDefaults.setObject(text(kSettingsDefault), dictionaryRepresentation());
    }
}
