#pragma once

#include "platform/archive/KeyedArchive.h"

#include <QAbstractListModel>

#include <memory>
#include <vector>

class KODelayFinderData;

// A measurement's delay-finder results, oldest first, as a list the delay-finder window shows
// and edits (the name of each row is its text). The measurement owns it, adds each finished
// result and announces here every change of its delay, so the window follows both.
// Main thread only.
class KODelayFinderResults : public QAbstractListModel {
    Q_OBJECT
public:
    // The key a measurement keeps its results under.
    static constexpr const char* kArchiveKey = "delayFinder";
    // Each result holds a whole impulse response: only the newest are kept (the oldest go with a
    // log line), so that a session with many searches stays within a fixed size.
    static constexpr int kMaximumResults = 16;
    // A saved list keeps the samples of only its newest results (about 262 kB each); the older
    // ones keep their name, time and delay. The window plots the result the user selects, and a
    // new result is selected as it arrives, so the newest are the ones worth plotting again.
    static constexpr int kResultsSavedWithImpulseResponse = 3;

    explicit KODelayFinderResults(QObject* parent = nullptr);
    ~KODelayFinderResults() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    int count() const { return int(mResults.size()); }
    // Null outside the list.
    std::shared_ptr<KODelayFinderData> at(int row) const;
    // -1 when the result is not in the list.
    int rowOf(const KODelayFinderData* data) const;
    const std::vector<std::shared_ptr<KODelayFinderData>>& results() const { return mResults; }

    // A null result is ignored; the oldest goes when the list is full.
    void add(std::shared_ptr<KODelayFinderData> data);
    // Rows outside the list are ignored.
    void removeRows(std::vector<int> rows);
    void clear();

    // The list as an array of archived results under `key`, only the newest with their samples.
    void encode(koru::platform::KeyedArchiver& coder, const QString& key) const;
    // Replaces the list with the array under `key` (empty when there is none); entries that
    // are not results are skipped with a log line.
    void decode(koru::platform::KeyedUnarchiver& coder, const QString& key);

    // The measurement calls this after every change of its delay or its delay offset.
    void announceDelayChange() { emit delayChanged(); }

signals:
    void delayChanged();

private:
    // Drops the oldest results beyond kMaximumResults, with a log line.
    void dropOldest();

    std::vector<std::shared_ptr<KODelayFinderData>> mResults;
};
