// View ▸ Frequency Details of the program's menu bar, chosen by the user, reaches the read-out of
// every open plot and of those opened afterwards.
#include "AnalyserTestSupport.h"

#include "analysers/ui/KOFFTController.h"
#include "analysers/ui/KOFFTView.h"
#include "analysers/ui/KOSpectralHistoryController.h"
#include "analysers/ui/KOSpectralHistoryView.h"
#include "analysers/ui/KOTransferController.h"
#include "analysers/ui/KOTransferView.h"
#include "app/ui/KOAppController.h"
#include "engine/KOAudioDevice.h"
#include "framework/KOInstrumentWindow.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"
#include "shell/PreferencesTestSupport.h"
#include "support/ProgramAudioDevice.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <memory>

namespace {

using koru::test::SineInput;

// Answers the first action of `menu` whose text equals `title` exactly, or nullptr when none
// matches, so a renamed menu item makes `add` return nullptr and the test's null checks fail.
QAction* itemTitled(const QMenu* menu, const QString& title) {
    for (QAction* item : menu->actions())
        if (item->text() == title)
            return item;
    return nullptr;
}

class FrequencyDetailsMenu : public ::testing::Test {
protected:
    FrequencyDetailsMenu() {
        // Starting the shared sine input first puts the program's audio device on the virtual
        // input before the app controller is built on it.
        SineInput::shared();
        KOAppController::Services services;
        services.defaults = &defaults;
        services.preferences = &preferences;
        services.audioDevice = &koru::test::programAudioDevice();
        services.registry = &koru::test::analyserRegistry();
        services.backgroundQueue = &queue;
        services.bus = QDBusConnection(QStringLiteral("no bus"));
        services.quit = [] {};
        app = std::make_unique<KOAppController>(std::move(services));
        app->awakeFromNib();
    }
    ~FrequencyDetailsMenu() override {
        // The background queue is drained before the controller is destroyed, so no queued work is
        // still running when `app` goes.
        queue.waitUntilIdle();
        app.reset();
    }

    KOInstrumentController* add(const char* title) {
        QAction* item = itemTitled(app->addInstrumentMenu(), QString::fromUtf8(title));
        if (!item)
            return nullptr;
        item->trigger();
        // Relies on triggering the menu item having appended the new instrument to the end of the
        // list by the time `trigger` returns.
        KOInstrumentController* added = app->instrumentList().instruments().back().get();
        QWidget* window = added->instrumentWindow();
        // A fixed size and a shown window give every plot the same geometry, so `grab` renders it
        // and the row bounds below mean the same in each plot.
        window->resize(600, 300);
        window->show();
        return added;
    }
    void choose(const char* size) {
        QAction* item = itemTitled(app->frequencyDetailsSizeMenu(), QString::fromUtf8(size));
        ASSERT_NE(item, nullptr) << size;
        item->trigger();
    }
    // The pointer rests in the middle of the plot; the read-out is written at its top. Answers
    // the lowest row of white text in the top 40 rows, -1 when there is none.
    static int lowestReadOutRow(KOLogarithmicInstrumentView* view) {
        const QPointF middle(view->width() / 2.0, view->height() / 2.0);
        // The Enter event goes first so the view takes the following move as the pointer being
        // inside it, which is when the read-out is drawn.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(view, &enter);
        QMouseEvent move(QEvent::MouseMove, middle, view->mapToGlobal(middle), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        const QImage shot = view->grab().toImage();
        int lowest = -1;
        // Rows run top to bottom and `lowest` is overwritten at each bright pixel, so it ends as
        // the last row holding one; text on rows 3 to 12 gives 12.
        for (int y = 0; y < std::min(40, shot.height()); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y).lightness() > 230)
                    lowest = y;
        return lowest;
    }

    // A fresh defaults path gives each fixture the settings of a new account, which the 12-point
    // expectations depend on.
    koru::platform::UserDefaults defaults{koru::test::freshDefaultsPath("details")};
    KOGrowlNotificationCenter notifications{std::make_unique<koru::test::DiscardingSink>(),
                                            defaults};
    KOPreferences preferences{defaults, notifications};
    koru::platform::SerialQueue queue{"test background"};
    std::unique_ptr<KOAppController> app;
};

TEST_F(FrequencyDetailsMenu, TheChosenSizeIsDrawnInEveryPlotAndHiddenHidesIt) {
    auto* spectrum = dynamic_cast<KOFFTController*>(add("Spectrum Analyser"));
    auto* transfer = dynamic_cast<KOTransferController*>(add("Transfer Function"));
    auto* history = dynamic_cast<KOSpectralHistoryController*>(add("Spectral History"));
    ASSERT_NE(spectrum, nullptr);
    ASSERT_NE(transfer, nullptr);
    ASSERT_NE(history, nullptr);
    struct Plot {
        const char* name;
        KOLogarithmicInstrumentView* view;
    };
    const Plot plots[] = {{"spectrum", spectrum->spectrumView()},
                          {"transfer", transfer->transferView()},
                          {"spectral history", history->historyView()}};
    // A new account draws the read-out at 12 points from the start.
    for (const Plot& plot : plots) {
        SCOPED_TRACE(plot.name);
        const int row = lowestReadOutRow(plot.view);
        // For 12-point text the lowest bright row must fall after row 4 and no later than 15, that
        // is 14 plus one row of slack.
        EXPECT_GT(row, 4);
        EXPECT_LE(row, 14 + 1);
    }

    choose("Hidden");
    for (const Plot& plot : plots) {
        SCOPED_TRACE(plot.name);
        // Hidden means no pixel brighter than 230 anywhere in the top 40 rows.
        EXPECT_EQ(lowestReadOutRow(plot.view), -1);
    }

    choose("24 pt");
    for (const Plot& plot : plots) {
        SCOPED_TRACE(plot.name);
        const int row = lowestReadOutRow(plot.view);
        // At 24 points the text reaches below the 12-point ceiling of 15 and stays within 26 plus
        // one.
        EXPECT_GT(row, 14 + 1);
        EXPECT_LE(row, 26 + 1);
    }

    // A plot opened after the choice starts with it.
    auto* later = dynamic_cast<KOSpectralHistoryController*>(add("Spectral History"));
    ASSERT_NE(later, nullptr);
    // Only the lower bound is checked, which already rules out the 12-point default.
    EXPECT_GT(lowestReadOutRow(later->historyView()), 14 + 1);
}

} // namespace
