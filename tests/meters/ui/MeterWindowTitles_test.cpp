#include "framework/KOInstrumentController.h"
#include "meters/ui/MeterInstruments.h"
#include "shell/InstrumentRegistry.h"
#include "support/InstrumentAudioDevices.h"

#include <QMainWindow>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// A window without a title has no name in the instrument table either: a new one is titled
// with its kind, a restored one keeps the name it was saved with.
TEST(MeterWindowTitles, ANewWindowIsTitledWithItsKindARestoredOneKeepsItsName) {
    struct Case {
        const char* kind;
        const char* title;
    };
    const Case cases[] = {{"KODeviceInPPMController", "Meter"},
                          {"KOLevelHistoryController", "Level History \\d+"},
                          {"KOOscilloscopeController", "Oscilloscope"}};
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    for (const Case& each : cases) {
        SCOPED_TRACE(each.kind);
        const QRegularExpression title(QStringLiteral("^%1$").arg(QString::fromLatin1(each.title)));
        auto made = registry.createNew(QString::fromLatin1(each.kind), nullptr);
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(title.match(made->name()).hasMatch()) << made->name().toStdString();
        ASSERT_NE(made->instrumentWindow(), nullptr);
        EXPECT_EQ(made->instrumentWindow()->windowTitle(), made->name());

        made->setName(QStringLiteral("Stage left"));
        auto restored = registry.createFromDictionary(made->dictionaryRepresentation(), nullptr);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->name(), QStringLiteral("Stage left"));
    }
}

// Two level histories opened one after the other must not share a title; a restored one does
// not use up a number.
TEST(MeterWindowTitles, EachNewLevelHistoryIsNumberedOneMoreThanTheLast) {
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    const QString kind = QStringLiteral("KOLevelHistoryController");
    const QRegularExpression numbered(QStringLiteral("^Level History (\\d+)$"));
    auto first = registry.createNew(kind, nullptr);
    ASSERT_NE(first, nullptr);
    const QRegularExpressionMatch firstMatch = numbered.match(first->name());
    ASSERT_TRUE(firstMatch.hasMatch()) << first->name().toStdString();
    const int n = firstMatch.captured(1).toInt();
    EXPECT_GE(n, 1);

    auto restored = registry.createFromDictionary(first->dictionaryRepresentation(), nullptr);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->name(), first->name());

    auto second = registry.createNew(kind, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->name(), QStringLiteral("Level History %1").arg(n + 1));
}

} // namespace
