#include "framework/ChannelSourceArchive.h"

#include "platform/plist/PropertyList.h"
#include "support/InstrumentAudioDevices.h"
#include "support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;
using Source = koru::framework::InstrumentAudioDevice::ChannelSource;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

namespace {

// Channels by their sources, and, while `awaited` names a device, the sources kept for it.
class AwaitingDevice : public koru::test::FakeInstrumentAudioDevice {
public:
    std::optional<Source> sourceOfChannel(std::uint32_t index) const override {
        for (const auto& [channel, source] : channels)
            if (channel == index)
                return source;
        return std::nullopt;
    }
    std::optional<std::uint32_t> channelOfSource(const Source& source) const override {
        for (const auto& [channel, there] : channels)
            if (there == source)
                return channel;
        return std::nullopt;
    }
    std::optional<QString> awaitedDeviceName() const override { return awaited; }
    std::optional<std::uint32_t> awaitSource(const Source& source) override {
        if (!awaited)
            return std::nullopt;
        kept.push_back(source);
        return std::uint32_t(kept.size() - 1);
    }
    std::optional<Source> awaitedSource(std::uint32_t ticket) const override {
        return ticket < kept.size() ? std::optional(kept[ticket]) : std::nullopt;
    }

    std::map<std::uint32_t, Source> channels;
    std::optional<QString> awaited;
    std::vector<Source> kept;
};

QVariantMap readBack(const QVariantMap& saved) {
    const QString path = QDir(koru::test::testRoot()).filePath("channel-sources.plist");
    EXPECT_TRUE(PropertyList::write(path, saved, PlistFormat::Xml));
    const auto read = PropertyList::read(path);
    EXPECT_TRUE(read.ok()) << read.error.toStdString();
    return read.value.toMap();
}

} // namespace

// A saved choice whose source is not there while a device is awaited waits for it: it reads
// nothing, and saved again (a quit meanwhile) it is still its source, not a removed one, so the
// next start with the device finds it. Without an awaited device it is gone, and saved as
// removed. Written to a file and read back, also in a decimal-comma locale.
TEST(ChannelSourceArchive, ASourceAbsentWhileItsDeviceIsAwaitedWaitsAndIsSavedAsItself) {
    const Source generator{QStringLiteral("KOSignalGeneratorWrapper"), 1};
    const Source player{QStringLiteral("KOAuxFilePlayerWrapper"), 0};
    const Source pair{QStringLiteral("Summing"), 0};
    const Source beyond{QStringLiteral("Device"), 5};
    const Source removed{QStringLiteral("Removed"), 0};
    const QString key = QStringLiteral("Meter.InputChannel");
    struct Case {
        const char* what;
        Source saved;
        bool awaited;
        bool waits;
        Source savedAgain;
    };
    const Case cases[] = {
        {"the kept generator", generator, true, true, generator},
        {"the kept file player", player, true, true, player},
        {"the kept summing pair", pair, true, true, pair},
        {"a device channel beyond the stand-in's", beyond, true, true, beyond},
        {"a source removed before the save", removed, true, false, removed},
        {"an absent source, nothing awaited", generator, false, false, removed},
    };
    for (const char* name : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(name);
        koru::test::ScopedLocale locale(name);
        if (!locale.active())
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            AwaitingDevice standIn;
            standIn.channels = {{0, {QStringLiteral("Device"), 0}},
                                {1, {QStringLiteral("Device"), 1}}};
            if (c.awaited)
                standIn.awaited = QStringLiteral("Late Card");
            QVariantMap file{{key, qint64(4)}};
            file.insert(ChannelSourceArchive::sourceKey(key),
                        QVariantMap{{"Kind", c.saved.kind}, {"Channel", qint64(c.saved.channel)}});
            const QVariantMap read = readBack(file);
            const auto choice = ChannelSourceArchive::restore(standIn, &read, key, "Meter");
            ASSERT_TRUE(choice);
            EXPECT_TRUE(choice->gone) << "it reads nothing meanwhile";
            EXPECT_EQ(choice->waiting, c.waits);

            QVariantMap again;
            ChannelSourceArchive::save(again, key, standIn, *choice);
            const QVariantMap source =
                readBack(again).value(ChannelSourceArchive::sourceKey(key)).toMap();
            EXPECT_EQ(source.value("Kind").toString(), c.savedAgain.kind);
            EXPECT_EQ(source.value("Channel").toLongLong(), qint64(c.savedAgain.channel));

            // The next start, with the device in: the waiting ones are found where they are.
            AwaitingDevice card;
            card.channels = {{3, generator}, {6, player}, {10, pair}, {5, beyond}};
            const QVariantMap next = readBack(again);
            const auto found = ChannelSourceArchive::restore(card, &next, key, "Meter");
            ASSERT_TRUE(found);
            EXPECT_EQ(found->gone, !c.waits);
            if (c.waits) {
                EXPECT_EQ(card.sourceOfChannel(found->index), std::optional(c.saved));
            }
        }
    }
}
