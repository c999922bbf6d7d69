/*
 * Exposes the device's summing table as a flat model of two columns. Each cell reads and writes
 * through KOAudioDevice, keyed by the identifier columnIdentifier gives for its column and by its
 * row. The model holds no data of its own: the device's reload notification resets it, so views
 * read the row count and cells again.
 */
#include "engine/ui/SummingChannelTableModel.h"

#include "engine/KOAudioDevice.h"

namespace koru {

SummingChannelTableModel::SummingChannelTableModel(KOAudioDevice& device, QObject* parent)
    : QAbstractTableModel(parent), mDevice(device) {
    // Only this device's reload notification is observed, and each one resets the model.
    mReloadToken = koru::platform::observeNotification(
        QString::fromLatin1(KOAudioDevice::kReloadAudioPropNotification), &device,
        [this](const koru::platform::Notification&) { reloadData(); });
}

void SummingChannelTableModel::reloadData() {
    // Nothing is cached, so an empty begin/end pair is enough to make views drop and re-query
    // everything.
    beginResetModel();
    endResetModel();
}

QString SummingChannelTableModel::columnIdentifier(int column) {
    switch (column) {
    case 0:
        return QString::fromLatin1(KOAudioDevice::kSummingColumnA);
    case 1:
        return QString::fromLatin1(KOAudioDevice::kSummingColumnB);
    // Any other column gets an empty identifier.
    default:
        return {};
    }
}

int SummingChannelTableModel::rowCount(const QModelIndex& parent) const {
    // Flat table: a valid parent has no children.
    return parent.isValid() ? 0 : mDevice.numberOfSummingTableRows();
}

int SummingChannelTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant SummingChannelTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const QVariant source =
        mDevice.summingTableValue(columnIdentifier(index.column()), index.row());
    switch (role) {
    case Qt::EditRole:
        // The raw source value, which the delegate matches against its entries' data.
        return source;
    case Qt::DisplayRole:
        // A removed source shows a placeholder name rather than the name of whatever channel now
        // has that index.
        if (mDevice.summingTableSourceGone(columnIdentifier(index.column()), index.row())) {
            return QString::fromLatin1(KOAD::kRemovedSourceName);
        }
        return mDevice.nameForChannelAtIndex(source.toUInt());
    default:
        return {};
    }
}

bool SummingChannelTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only edits whose value converts to unsigned are accepted.
    if (!index.isValid() || role != Qt::EditRole || !value.canConvert<unsigned>()) {
        return false;
    }
    mDevice.setSummingTableValue(value, columnIdentifier(index.column()), index.row());
    emit dataChanged(index, index);
    return true;
}

QVariant SummingChannelTableModel::headerData(int section, Qt::Orientation orientation,
                                              int role) const {
    // kIdentifierRole lets a view read a column's identifier from its header. Other requests fall
    // to the base class.
    if (orientation == Qt::Horizontal && role == kIdentifierRole) {
        return columnIdentifier(section);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags SummingChannelTableModel::flags(const QModelIndex& index) const {
    return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
}

} // namespace koru
