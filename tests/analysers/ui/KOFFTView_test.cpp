#include "analysers/KOSpectrumAnaWrapperBase.h"
#include "analysers/KOSpectrumAnalyzerSnapshot.h"
#include "analysers/ui/KOFFTView.h"
#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTDrawingData.h"
#include "platform/exceptions/InternalInconsistencyException.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

using koru::platform::InternalInconsistencyException;
using koru::platform::KeyedUnarchiver;

namespace {

constexpr double kNyquist = 24000.0;

// A spectrum model whose instantaneous spectrum is one flat level, drawn as a line.
class FlatSpectrum : public KOSpectrumAnaWrapperBase {
public:
    QString archiveClassName() const override { return QStringLiteral("FlatSpectrum"); }
    void setLevel(float linear, const QColor& colour) {
        {
            const std::lock_guard lock(modelLock());
            KOFloatBuffer* inst = instData();
            for (std::uint32_t i = 0; i < inst->Length(); ++i)
                inst->Data()[i] = linear;
        }
        setColor(colour, kInstantaneousTrace);
        setDrawingMode(KOFFTDrawingData::kContinuous, kInstantaneousTrace);
        setDraws(false, kPeakTrace);
        setDraws(false, kAverageTrace);
    }
};

std::shared_ptr<FlatSpectrum> flat(float linear, const QColor& colour) {
    auto model = std::make_shared<FlatSpectrum>();
    model->initWithName(QStringLiteral("Flat"), 16384);
    model->setLevel(linear, colour);
    return model;
}

// A snapshot whose instantaneous spectrum the test writes, taken at `rate` as a restored one is.
class WrittenSnapshot : public KOSpectrumAnalyzerSnapshot {
public:
    static std::shared_ptr<WrittenSnapshot> make(double rate, const QColor& colour,
                                                 const std::function<float(std::uint32_t)>& bin) {
        auto snapshot = std::make_shared<WrittenSnapshot>();
        KeyedUnarchiver coder(QVariantMap{{QStringLiteral("title"), QStringLiteral("Snapshot")},
                                          {QStringLiteral("identifier"), QStringLiteral("written")},
                                          {QStringLiteral("FFTInstrumentBase.FFTSize"), 16384},
                                          {QStringLiteral("sr"), rate}});
        snapshot->initWithCoder(coder);
        {
            const std::lock_guard lock(snapshot->modelLock());
            KOFloatBuffer* inst = snapshot->instData();
            for (std::uint32_t i = 0; i < inst->Length(); ++i)
                inst->Data()[i] = bin(i);
        }
        snapshot->setColor(colour, kInstantaneousTrace);
        snapshot->setDraws(false, kPeakTrace);
        snapshot->setDraws(false, kAverageTrace);
        return snapshot;
    }
};

class SpectrumPlot : public ::testing::Test {
protected:
    SpectrumPlot() {
        view.resize(400, 200);
        view.awakeFromNib();
        view.setFFTSize(16384);
        view.show();
    }
    // The strongest red and green seen in the plot's middle column around the row of `decibels`.
    std::pair<int, int> redAndGreenNear(double decibels) {
        const QImage image = view.grab().toImage();
        const double row = image.height() * (1.0 - (decibels + 96.0) / 96.0);
        int red = 0;
        int green = 0;
        for (int y = int(row) - 3; y <= int(row) + 3; ++y) {
            const QColor seen = image.pixelColor(image.width() / 2, y);
            red = std::max(red, seen.red() - seen.green());
            green = std::max(green, seen.green() - seen.red());
        }
        return {red, green};
    }

    void draw(const std::vector<std::shared_ptr<KOInstrumentWrapper>>& models) {
        view.redrawTimer();
        ASSERT_TRUE(view.buildLayerWithWrappers(models));
        view.redrawTimer();
    }
    // The share of the middle half's columns where `channel` (0 red, 1 green, 2 blue) clearly
    // leads the other two within three rows of `decibels`.
    double columnsLedBy(int channel, double decibels) {
        const QImage image = view.grab().toImage();
        const int row = int(image.height() * (1.0 - (decibels + 96.0) / 96.0));
        int led = 0;
        int columns = 0;
        for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x, ++columns) {
            for (int y = row - 3; y <= row + 3; ++y) {
                if (leads(image.pixelColor(x, y), channel)) {
                    ++led;
                    break;
                }
            }
        }
        return double(led) / double(columns);
    }
    static bool leads(const QColor& seen, int channel) {
        const int values[3] = {seen.red(), seen.green(), seen.blue()};
        return values[channel] - std::max(values[(channel + 1) % 3], values[(channel + 2) % 3]) >
               100;
    }
    // The column where the trace of `channel`'s colour rises highest.
    int highestColumnOf(int channel) {
        const QImage image = view.grab().toImage();
        int best = -1;
        int bestRow = image.height();
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < bestRow; ++y) {
                if (leads(image.pixelColor(x, y), channel)) {
                    best = x;
                    bestRow = y;
                    break;
                }
            }
        }
        return best;
    }

    KOFFTView view{nullptr, kNyquist};
};

// A snapshot, listed after the live spectrum as the window adds it and drawn in its own style
// (octave bars of a colour at 0.8 opacity), lies under the live trace: the live line stays
// visible where it crosses the bars.
TEST_F(SpectrumPlot, SnapshotsLieUnderTheLiveTrace) {
    auto live = flat(0.00316f, QColor(0, 255, 0)); // -50 dB, inside the bars
    auto snapshot = WrittenSnapshot::make(2.0 * kNyquist, QColor::fromRgbF(1.0f, 0.0f, 0.0f, 0.8f),
                                          [](std::uint32_t) { return 0.1f; }); // -20 dB
    ASSERT_EQ(snapshot->drawingData()->drawMode(), KOFFTDrawingData::kOctaveBars);
    ASSERT_TRUE(snapshot->isFrozenCopy());
    ASSERT_FALSE(live->isFrozenCopy());

    for (const auto& models : {std::vector<std::shared_ptr<KOInstrumentWrapper>>{live, snapshot},
                               std::vector<std::shared_ptr<KOInstrumentWrapper>>{snapshot, live}}) {
        ASSERT_NO_FATAL_FAILURE(draw(models));
        EXPECT_GT(columnsLedBy(1, -50.0), 0.95) << "the snapshot hides the live trace";
        EXPECT_GT(columnsLedBy(0, -35.0), 0.5) << "the snapshot's bars are not drawn";
    }
}

// A snapshot's bins belong to the rate it was taken at: a 1 kHz peak of a snapshot taken at
// 48 kHz stays at 1 kHz when the engine switches to 96 kHz, where a live spectrum's bin of the
// same number now stands for 2 kHz.
TEST_F(SpectrumPlot, ASnapshotStaysAtItsFrequenciesWhenTheRateChanges) {
    // Bin 341 of 16384 at 48 kHz is 999 Hz.
    const auto peak = [](std::uint32_t bin) { return bin >= 339 && bin <= 343 ? 0.5f : 1e-6f; };
    auto snapshot = WrittenSnapshot::make(48000.0, QColor(255, 0, 0), peak);
    snapshot->setDrawingMode(KOFFTDrawingData::kContinuous,
                             KOSpectrumAnaWrapperBase::kInstantaneousTrace);
    ASSERT_EQ(snapshot->binSampleRate(), 48000.0);
    auto live = flat(1e-6f, QColor(0, 0, 255));
    {
        const std::lock_guard lock(live->modelLock());
        for (std::uint32_t bin = 339; bin <= 343; ++bin)
            live->drawingData()->Buffer()->Data()[bin] = 0.5f;
    }
    // Each alone, so that neither covers the other's peak.
    view.setFrequencyBounds(50.0f, 20000.0f);
    ASSERT_NO_FATAL_FAILURE(draw({snapshot}));
    const int before = highestColumnOf(0);
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(draw({live}));
    EXPECT_NEAR(highestColumnOf(2), before, 2) << "both peaks are at 1 kHz at 48 kHz";

    view.setNyquistFrequency(48000.0f);
    view.setFrequencyBounds(50.0f, 20000.0f);
    ASSERT_NO_FATAL_FAILURE(draw({snapshot}));
    EXPECT_NEAR(highestColumnOf(0), before, 2) << "the snapshot moved in frequency";
    // The live spectrum's bins now stand for twice the frequency: an octave to the right.
    ASSERT_NO_FATAL_FAILURE(draw({live}));
    EXPECT_GT(highestColumnOf(2), before + 30);
}

TEST_F(SpectrumPlot, ShownModelsAreDrawnInOrderAndHiddenOnesNot) {
    const QColor red(255, 0, 0);
    const QColor green(0, 255, 0);
    auto under = flat(0.1f, red); // -20 dB
    auto over = flat(0.1f, green);
    std::vector<std::shared_ptr<KOInstrumentWrapper>> models{under, over};

    ASSERT_TRUE(view.buildLayerWithWrappers(models));
    EXPECT_TRUE(view.viewIsDirty());
    EXPECT_FALSE(view.buildLayerWithWrappers(models)) << "rebuilt before the frame was shown";
    view.redrawTimer();
    auto [reddish, greenish] = redAndGreenNear(-20.0);
    EXPECT_GT(greenish, 100) << "the later model is not on top";
    EXPECT_LT(reddish, 20);

    over->setShow(false);
    ASSERT_TRUE(view.buildLayerWithWrappers(models));
    view.redrawTimer();
    std::tie(reddish, greenish) = redAndGreenNear(-20.0);
    EXPECT_GT(reddish, 100);
    EXPECT_LT(greenish, 20);

    // Models of another kind are passed over.
    under->setShow(false);
    models.push_back(nullptr);
    ASSERT_TRUE(view.buildLayerWithWrappers(models));
    view.redrawTimer();
    std::tie(reddish, greenish) = redAndGreenNear(-20.0);
    EXPECT_LT(reddish, 20);
    EXPECT_LT(greenish, 20);
}

TEST_F(SpectrumPlot, OctaveResolutionIsOneToTwentyFourAndSavedWithTheBounds) {
    EXPECT_EQ(view.getLowerFBound(), 50.0f);
    EXPECT_EQ(view.getUpperFBound(), float(kNyquist));
    EXPECT_EQ(view.getLowerMagBound(), -96.0f);
    EXPECT_EQ(view.getUpperMagBound(), 0.0f);
    for (int mode : {1, 3, 6, 12, 24, 5}) {
        view.setOctaveMode(mode);
        EXPECT_EQ(view.octaveMode(), mode);
    }
    struct Case {
        int mode;
        const char* message;
    };
    for (const Case& c : {Case{0, "octave Mode is < 0"}, Case{-3, "octave Mode is < 0"},
                          Case{25, "invalid octave Mode"}, Case{30, "invalid octave Mode"}}) {
        try {
            view.setOctaveMode(c.mode);
            ADD_FAILURE() << c.mode << " was taken";
        } catch (const InternalInconsistencyException& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(view.octaveMode(), 5);
    }

    view.setOctaveMode(6);
    view.setLoMagLimit(-80.0f);
    const QVariantMap saved = view.settingsAsDictionary();
    EXPECT_EQ(saved.value("FFTView.octaveMode").toInt(), 6);
    KOFFTView other{nullptr, kNyquist};
    other.restoreSettingsFromDictionary(saved);
    EXPECT_EQ(other.settingsAsDictionary(), saved);

    // A missing or impossible resolution keeps the current one and raises nothing.
    for (const QVariant& bad : {QVariant(), QVariant(0), QVariant(30), QVariant("fine")}) {
        QVariantMap damaged = saved;
        if (bad.isValid())
            damaged.insert("FFTView.octaveMode", bad);
        else
            damaged.remove("FFTView.octaveMode");
        other.setOctaveMode(12);
        EXPECT_NO_THROW(other.restoreSettingsFromDictionary(damaged));
        EXPECT_EQ(other.octaveMode(), 12) << bad.toString().toStdString();
        EXPECT_EQ(other.getLowerMagBound(), -80.0f);
    }
}

} // namespace
