#include "analysers/ui/AnalyserInstruments.h"
#include "meters/ui/MeterInstruments.h"
#include "netaudio/ui/NetAudioInstruments.h"
#include "shell/InstrumentRegistry.h"
#include "spl/ui/SplInstruments.h"
#include "support/AwayNotice.h"
#include "support/InstrumentAudioDevices.h"

#include <QApplication>
#include <QMainWindow>

#include <gtest/gtest.h>

namespace {

// Every instrument window, at the least size it lets itself be made, shows its away notice whole
// for either cause and for both.
TEST(AwayNoticeFit, EveryInstrumentWindowShowsTheNoticeWholeAtItsLeastSize) {
    koru::InstrumentRegistry registry;
    auto& device = koru::test::processAudioDevice();
    koru::registerAnalyserInstruments(registry, device);
    koru::registerSplInstruments(registry, device);
    koru::registerMeterInstruments(registry, device);
    koru::registerNetAudioInstruments(registry, device);
    const QStringList kinds = registry.typeNames();
    ASSERT_GE(kinds.size(), 10);
    const ChannelOutage outages[] = {{true, false}, {false, true}, {true, true}};
    for (const QString& kind : kinds) {
        SCOPED_TRACE(kind.toStdString());
        auto instrument = registry.createNew(kind, nullptr);
        ASSERT_NE(instrument, nullptr);
        QMainWindow* window = instrument->instrumentWindow();
        ASSERT_NE(window, nullptr);
        window->show();
        // A window smaller than its least size is held at it, now or once its corrections ran.
        for (int pass = 0; pass < 3; ++pass) {
            window->resize(1, 1);
            QApplication::processEvents();
        }
        SCOPED_TRACE(testing::Message() << window->width() << " x " << window->height());
        for (const ChannelOutage outage : outages) {
            EXPECT_TRUE(koru::test::awayNoticeShowsWhole(*instrument, outage))
                << koru::test::awayNoticeWordsFor(outage).toStdString();
        }
        instrument->showInputOutage({});
        window->hide();
    }
}

} // namespace
