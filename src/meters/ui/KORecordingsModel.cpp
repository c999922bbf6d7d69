/*
 * Presents a KORecordingsStore as a flat Qt list model. Each row shows a recorded file's name with
 * its state, a tooltip explaining that state and any input gaps, and custom roles for the path,
 * missing, damaged and gaps values. Rows drag out as file URLs, and dropped local files are added.
 * Every change goes through the store, wrapped in the matching model notification (insert, change,
 * remove or reset). A failed store call that leaves error text is reported through storeError. The
 * model keeps only a reference to the store, so the store must outlive it.
 */
#include "meters/ui/KORecordingsModel.h"

#include "meters/KORecordingsStore.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMimeData>
#include <QPalette>
#include <QUrl>

#include <algorithm>

KORecordingsModel::KORecordingsModel(KORecordingsStore& store, QObject* parent)
    : QAbstractListModel(parent), mStore(store) {}

int KORecordingsModel::rowCount(const QModelIndex& parent) const {
    // Child indexes have no rows; the top level has one row per stored path.
    return parent.isValid() ? 0 : mStore.count();
}

QVariant KORecordingsModel::data(const QModelIndex& index, int role) const {
    // A row at or past the store's count yields an empty variant rather than reading the store out
    // of range.
    if (!index.isValid() || index.row() >= mStore.count())
        return {};
    const QString path = mStore.pathAt(index.row());
    const bool missing = mStore.missingAt(index.row());
    const bool lost = mStore.lostAt(index.row());
    // The moved flag counts only for a missing row, so a row whose file is back on disk reads as
    // present.
    const bool movedAway = missing && mStore.movedAt(index.row());
    const bool damaged = mStore.damagedAt(index.row());
    const bool crashed = mStore.endedByCrashAt(index.row());
    // The not-mended text is fetched only for crash-ended rows, since only their texts use it.
    const QString notMended = crashed ? mStore.notMendedAt(index.row()) : QString();
    // A lambda, so the gap text is built only for the tooltip and GapsRole.
    const auto gaps = [&] { return KORecordingsStore::gapsText(mStore.gapsAt(index.row())); };
    switch (role) {
    case Qt::DisplayRole: {
        const QString name = QFileInfo(path).fileName();
        // The first matching state wins, in the order moved, missing, crashed, recording, damaged,
        // input away. For example, a crash-ended take whose file is gone shows as "(missing)".
        return movedAway                             ? tr("%1 (moved)").arg(name)
               : missing                             ? tr("%1 (missing)").arg(name)
               : crashed                             ? tr("%1 (ended by a crash)").arg(name)
               : mStore.inProgressAt(index.row())    ? tr("%1 (recording)").arg(name)
               : damaged                             ? tr("%1 (damaged)").arg(name)
               : !mStore.gapsAt(index.row()).empty() ? tr("%1 (input away)").arg(name)
                                                     : name;
    }
    // The file's presence is checked first (lost, moved, missing), then the crash variants split
    // on damaged and on whether a not-mended text exists.
    case Qt::ToolTipRole: {
        QString tip =
            lost ? tr("%1\nThe file was removed or replaced while it was being recorded.").arg(path)
            : movedAway ? tr("%1\nThe file was renamed or moved out of its folder while it was "
                             "being recorded; the take was finished where it went.")
                              .arg(path)
            : missing ? tr("%1\nThe file is no longer there.").arg(path)
            : crashed && damaged && !notMended.isEmpty()
                ? tr("%1\nThe recording was ended by a crash, and its file could not be mended: "
                     "it may not play. It was left as it was: %2.")
                      .arg(path, notMended)
            : crashed && damaged
                ? tr("%1\nThe recording was ended by a crash, and its file could not be mended: "
                     "it may not play.")
                      .arg(path)
            : crashed && !notMended.isEmpty()
                ? tr("%1\nThe recording was ended by a crash; its file was left as it was: %2.")
                      .arg(path, notMended)
            : crashed ? tr("%1\nThe recording was ended by a crash; the file holds what was "
                           "recorded up to then.")
                            .arg(path)
            : damaged ? tr("%1\nThe recording did not finish cleanly: the file may end early "
                           "or not play at all.")
                            .arg(path)
                      : path;
        const QString away = gaps();
        // The gap list is added under any of the texts above, missing files included.
        if (!away.isEmpty())
            tip += tr("\nThe input device was away (silence recorded):\n%1").arg(away);
        return tip;
    }
    case GapsRole:
        return gaps();
    case Qt::DecorationRole:
        // A missing file gets an empty icon, since there is no file to take one from.
        return missing ? QIcon() : mIcons.icon(QFileInfo(path));
    case Qt::ForegroundRole:
        if (missing)
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        return {};
    case Qt::FontRole:
        if (missing) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return {};
    case PathRole:
        return path;
    case MissingRole:
        return missing;
    case DamagedRole:
        return damaged;
    default:
        return {};
    }
}

Qt::ItemFlags KORecordingsModel::flags(const QModelIndex& index) const {
    // Every item, and the root (invalid index), accepts drops, so a drop anywhere in the view adds
    // files.
    const Qt::ItemFlags base = QAbstractListModel::flags(index) | Qt::ItemIsDropEnabled;
    if (!index.isValid())
        return base;
    // A missing file has nothing to drag.
    if (!mStore.missingAt(index.row()))
        return base | Qt::ItemIsDragEnabled;
    return base;
}

QStringList KORecordingsModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

QMimeData* KORecordingsModel::mimeData(const QModelIndexList& indexes) const {
    // The lowest valid row wins. With rows 4 and 2 selected, only row 2's file is dragged.
    int first = -1;
    for (const QModelIndex& index : indexes)
        if (index.isValid() && (first < 0 || index.row() < first))
            first = index.row();
    // No valid index means no data, so no drag starts.
    if (first < 0)
        return nullptr;
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(mStore.pathAt(first))});
    return data;
}

Qt::DropActions KORecordingsModel::supportedDragActions() const {
    return Qt::CopyAction | Qt::LinkAction;
}

Qt::DropActions KORecordingsModel::supportedDropActions() const {
    return Qt::CopyAction | Qt::LinkAction;
}

bool KORecordingsModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex&) const {
    return data && data->hasUrls();
}

bool KORecordingsModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                     int column, const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty())
        return false;
    // The first non-local or empty URL stops the loop with false; files already added from the
    // same drop stay listed.
    for (const QUrl& url : urls) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            return false;
        // Each dropped file goes through addRecording with only its path; a failed store call ends
        // the drop.
        if (!addRecording(url.toLocalFile()))
            return false;
    }
    return true;
}

bool KORecordingsModel::addRecording(const QString& path, bool damaged,
                                     const std::vector<KORecordingGap>& gaps, bool lost) {
    return changeRow(path, [&](const QString& absolute) {
        return mStore.addRecording(absolute, damaged, gaps, lost); // saves all the same
    });
}

bool KORecordingsModel::addMovedRecording(const QString& from, const QString& to, bool damaged,
                                          const std::vector<KORecordingGap>& gaps) {
    // When the take left its folder, only the row at `from` changes, so the single-row path is
    // enough.
    if (to.isEmpty())
        return changeRow(from, [&](const QString& absolute) {
            return mStore.addMovedRecording(absolute, {}, damaged, gaps);
        });
    // A row may take another path and another go: the list is shown afresh.
    beginResetModel();
    // The paths go to the store as given, not made absolute.
    const bool ok = mStore.addMovedRecording(from, to, damaged, gaps);
    endResetModel();
    reportStoreResult(ok);
    return ok;
}

bool KORecordingsModel::beginTake(const QString& path) {
    return changeRow(path, [&](const QString& absolute) { return mStore.beginTake(absolute); });
}

bool KORecordingsModel::changeRow(const QString& path,
                                  const std::function<bool(const QString&)>& change) {
    // An empty path is refused before the store is touched, and no error is signalled.
    if (path.isEmpty())
        return false;
    // The path is made absolute, so one file named by different relative paths maps to one row.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const int existing = mStore.indexOfPath(absolute);
    bool ok = false;
    if (existing >= 0) {
        ok = change(absolute);
        const QModelIndex changed = index(existing);
        // The row is reported changed even when the store call fails, so views show whatever state
        // the store kept.
        emit dataChanged(changed, changed);
    } else {
        // A new path is announced as a row at the end, so the store must append it there.
        beginInsertRows(QModelIndex(), mStore.count(), mStore.count());
        ok = change(absolute);
        endInsertRows();
    }
    reportStoreResult(ok);
    return ok;
}

std::vector<KORecordingsStore::CutTake> KORecordingsModel::recoverCutTakes() {
    auto found = mStore.recoverCutTakes();
    // When nothing is found, the views and the error signal are left untouched.
    if (!found.empty()) {
        refresh();
        // Success is judged by an empty lastError, since recovery returns takes rather than a
        // flag.
        reportStoreResult(mStore.lastError().isEmpty());
    }
    return found;
}

bool KORecordingsModel::removeRecording(int row) {
    // A row out of range is refused without a store call or error signal.
    if (row < 0 || row >= mStore.count())
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    const bool ok = mStore.removeAt(row);
    endRemoveRows();
    reportStoreResult(ok);
    return ok;
}

void KORecordingsModel::refresh() {
    // An empty store emits nothing, because index(-1) would be invalid.
    if (mStore.count() > 0)
        emit dataChanged(index(0), index(mStore.count() - 1));
}

void KORecordingsModel::reload() {
    // A reload can replace every row, so views get a full reset rather than per-row changes.
    beginResetModel();
    mStore.reload();
    endResetModel();
    reportStoreResult(mStore.lastError().isEmpty());
}

void KORecordingsModel::reportStoreResult(bool ok) {
    // A failure that left no error text stays silent.
    if (!ok && !mStore.lastError().isEmpty())
        emit storeError(mStore.lastError());
}
