#pragma once

// What a window's away notice says and whether it shows whole, for tests of any instrument.

#include "framework/KOInstrumentController.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace koru::test {

// The notice's words as one line, or "" while none shows.
inline QString awayNoticeWords(const KOInstrumentController& instrument) {
    const QLabel* label = instrument.inputAwayOverlay();
    if (label == nullptr || !instrument.inputAwayShown())
        return {};
    return label->text().split(QLatin1Char('\n')).join(QLatin1Char(' '));
}

// The words the notice of `outage` says, one cause after the other.
inline QString awayNoticeWordsFor(ChannelOutage outage) {
    QStringList words;
    if (outage.deviceAway)
        words << QString::fromLatin1(KOInstrumentController::kInputAwayText);
    if (outage.sourceRemoved)
        words << QString::fromLatin1(KOInstrumentController::kSourceRemovedText);
    return words.join(QLatin1Char(' '));
}

// Whether the notice shows for `outage` (in its short words, in a narrow window) with every word
// whole: its lines, set in its own font,
// need no more room than its label gives them, the label lies within the window, and the type
// is still of a readable size.
inline testing::AssertionResult awayNoticeShowsWhole(KOInstrumentController& instrument,
                                                     ChannelOutage outage) {
    instrument.showInputOutage(outage);
    const QLabel* label = instrument.inputAwayOverlay();
    const QMainWindow* window = instrument.instrumentWindow();
    if (label == nullptr || window == nullptr || !instrument.inputAwayShown())
        return testing::AssertionFailure() << "no notice shows";
    const QString words = awayNoticeWords(instrument);
    const QString shorter =
        awayNoticeWordsFor(outage).replace(KOInstrumentController::kSourceRemovedText,
                                           KOInstrumentController::kSourceRemovedShortText);
    if (words != awayNoticeWordsFor(outage) && words != shorter)
        return testing::AssertionFailure() << "it reads \"" << words.toStdString() << "\"";
    const QRect room = label->contentsRect();
    const QRect needed =
        QFontMetrics(label->font()).boundingRect(room, int(label->alignment()), label->text());
    const auto where = [](const QRect& r) {
        return QStringLiteral("%1x%2 at %3,%4")
            .arg(r.width())
            .arg(r.height())
            .arg(r.x())
            .arg(r.y())
            .toStdString();
    };
    if (!room.contains(needed))
        return testing::AssertionFailure()
               << "its lines need " << where(needed) << " in " << where(room) << " ("
               << label->text().toStdString() << ")";
    if (!window->rect().contains(label->geometry()))
        return testing::AssertionFailure() << "the notice, " << where(label->geometry())
                                           << ", leaves the window of " << where(window->rect());
    if (QFontInfo(label->font()).pixelSize() < 8)
        return testing::AssertionFailure()
               << "its type is " << QFontInfo(label->font()).pixelSize() << " pixels";
    return testing::AssertionSuccess() << "it fits " << where(window->rect());
}

} // namespace koru::test
