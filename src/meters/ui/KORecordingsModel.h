#pragma once

#include "meters/KORecordingsStore.h"

#include <QAbstractListModel>
#include <QFileIconProvider>
#include <QStringList>

#include <functional>
#include <vector>

// The recordings list as one column of rows, one per stored entry in list order (missing files
// included, shown as missing). Every change goes through here so the views follow; the store
// is saved after each one. Drags carry the file of the first dragged row as a URL; dropped
// local files are listed in the order they come. Main thread only.
class KORecordingsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1, // the entry's full path
        MissingRole,                 // true when the file is gone
        DamagedRole,                 // true when the recording did not finish cleanly
        GapsRole,                    // the take's input-away gaps as text, one a line; "" if none
    };
    static constexpr int kIconSize = 18;

    explicit KORecordingsModel(KORecordingsStore& store, QObject* parent = nullptr);

    KORecordingsStore& store() const { return mStore; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    // Lists each local file of the URLs in order and stops at the first that is no local file;
    // false then, or when nothing could be listed.
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // Lists `path` (or keeps it where it is when listed) and saves. False when the store could
    // not be written.
    bool addRecording(const QString& path, bool damaged = false,
                      const std::vector<KORecordingGap>& gaps = {}, bool lost = false);
    // Lists a take whose file moved during its recording (see
    // KORecordingsStore::addMovedRecording) and saves.
    bool addMovedRecording(const QString& from, const QString& to, bool damaged = false,
                           const std::vector<KORecordingGap>& gaps = {});
    // Notes a take that starts now (see KORecordingsStore::beginTake).
    bool beginTake(const QString& path);
    // Lists the takes cut short by a crash (see KORecordingsStore::recoverCutTakes).
    std::vector<KORecordingsStore::CutTake> recoverCutTakes();
    // Removes the row's entry and saves; false for a row outside the list or a failed write.
    bool removeRecording(int row);
    // Asks the file system again which files are missing.
    void refresh();
    // Reads the store again.
    void reload();

signals:
    // A read or write of the store failed; the text says which file and why.
    void storeError(const QString& message);

private:
    void reportStoreResult(bool ok);
    // Runs `change` on the store for `path` made absolute, telling views of the row it changes
    // or adds.
    bool changeRow(const QString& path, const std::function<bool(const QString&)>& change);

    KORecordingsStore& mStore;
    QFileIconProvider mIcons;
};
