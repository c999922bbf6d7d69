/*
 * Checks that the Audio menu's "Input Patch…" item creates the input patch window on first use and
 * shows the same window again after it is closed. The controller is built from real services with
 * a virtual audio backend, fresh defaults and a discarding notification sink. The test then checks
 * that the window's view shows the audio device's own patch matrix.
 */
#include "shell/PreferencesTestSupport.h"

#include "app/ui/KOAppController.h"
#include "engine/KOAudioDevice.h"
#include "inputpatch/ui/KOInputPatchController.h"
#include "inputpatch/ui/KOInputPatchView.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Looks only inside the menu-bar entry titled "Audio" that has a submenu, and returns null if no
// item there has the given title.
QAction* audioMenuItem(const QMainWindow& window, const QString& title) {
    for (QAction* menu : window.menuBar()->actions()) {
        if (menu->text() != QStringLiteral("Audio") || !menu->menu())
            continue;
        for (QAction* item : menu->menu()->actions())
            if (item->text() == title)
                return item;
    }
    return nullptr;
}

TEST(AppControllerInputPatch, TheAudioMenuOpensOneInputPatchWindowForTheRun) {
    koru::platform::UserDefaults defaults{koru::test::freshDefaultsPath("input-patch")};
    KOGrowlNotificationCenter notifications{std::make_unique<koru::test::DiscardingSink>(),
                                            defaults};
    KOPreferences preferences{defaults, notifications};
    koru::platform::DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    KOAudioDevice device{devices};
    koru::InstrumentRegistry registry;
    koru::platform::SerialQueue queue{"test background"};
    KOAppController::Services services;
    services.defaults = &defaults;
    services.preferences = &preferences;
    services.audioDevice = &device;
    services.registry = &registry;
    services.backgroundQueue = &queue;
    services.bus = QDBusConnection(QStringLiteral("no bus"));
    services.quit = [] {};
    KOAppController controller(std::move(services));

    // No input patch window exists until the item is triggered.
    EXPECT_EQ(controller.inputPatchController(), nullptr);
    QAction* item = audioMenuItem(*controller.mainWindow(), QStringLiteral("Input Patch…"));
    ASSERT_NE(item, nullptr);
    item->trigger();
    KOInputPatchController* window = controller.inputPatchController();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Input Patch"));
    // The view shares the device's matrix, so patch edits act on the running device.
    EXPECT_EQ(window->patchView()->patchMatrix(), device.inputPatchMatrix());

    window->close();
    item->trigger();
    // Triggering again after a close reuses the existing controller instead of creating a new one.
    EXPECT_EQ(controller.inputPatchController(), window);
    EXPECT_TRUE(window->isVisible());
    // Stops the audio device before the stack objects are destroyed.
    device.stop();
}

} // namespace
