/*
 * Shows the controller's instrument list as a three-column Qt table, fetching each row's model
 * from the controller by row number and keeping no rows of its own. The show column reads and
 * writes a dynamic "show" property on the model, and the title column edits the model's title.
 * Drags become the controller's MIME data, and drops go to the controller, which inserts or moves
 * the rows itself. List edits are bracketed by beginListChange and endListChange, which reset the
 * whole model.
 */
#include "framework/InstrumentsTableModel.h"

#include "framework/KOMultipleTracesInstrumentController.h"

#include <QMimeData>

namespace koru::framework {

namespace {

// A dynamic property name, read and written through QObject::property and setProperty.
const char* const showProperty = "show";

} // namespace

QStringList InstrumentsTableModel::columnIdentifiers() {
    return {QStringLiteral("show"), QStringLiteral("icon"), QStringLiteral("title")};
}

InstrumentsTableModel::InstrumentsTableModel(KOMultipleTracesInstrumentController& controller)
    : mController(controller) {}

int InstrumentsTableModel::rowCount(const QModelIndex& parent) const {
    // Flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : mController.instrumentCount();
}

int InstrumentsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant InstrumentsTableModel::data(const QModelIndex& index, int role) const {
    // An index with no model behind it gives an empty variant for every role.
    const auto model = index.isValid() ? mController.instrumentAt(index.row()) : nullptr;
    if (!model)
        return {};
    switch (index.column()) {
    case ShowColumn: {
        const QVariant show = model->property(showProperty);
        // A model that never had the property set gives no check state at all, not an unchecked
        // one.
        if (role == Qt::CheckStateRole && show.isValid())
            return show.toBool() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    case IconColumn:
        return role == Qt::DecorationRole ? QVariant(model->icon()) : QVariant();
    case TitleColumn:
        // Answering EditRole too means an editor opens holding the current title.
        return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(model->title())
                                                               : QVariant();
    default:
        return {};
    }
}

void InstrumentsTableModel::iconChanged(const QObject* model) {
    // Linear search by object identity; only the first matching row is refreshed, and a model not
    // in the list changes nothing.
    for (int row = 0; row < rowCount(); ++row) {
        if (mController.instrumentAt(row).get() == model) {
            const QModelIndex cell = index(row, IconColumn);
            emit dataChanged(cell, cell, {Qt::DecorationRole});
            return;
        }
    }
}

bool InstrumentsTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const auto model = index.isValid() ? mController.instrumentAt(index.row()) : nullptr;
    if (!model)
        return false;
    // Anything other than Qt::Checked, including a partial state, sets the property to false.
    if (index.column() == ShowColumn && role == Qt::CheckStateRole) {
        model->setProperty(showProperty, value.toInt() == Qt::Checked);
    } else if (index.column() == TitleColumn && role == Qt::EditRole) {
        model->setTitle(value.toString());
    } else {
        return false;
    }
    // Only the role that changed is announced, for example CheckStateRole for a show toggle.
    emit dataChanged(index, index, {role});
    return true;
}

QVariant InstrumentsTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    // Only Qt::UserRole is answered, so this gives views no header text.
    if (role == Qt::UserRole)
        return columnIdentifiers().at(section);
    return {};
}

Qt::ItemFlags InstrumentsTableModel::flags(const QModelIndex& index) const {
    // The invisible root accepts drops, so a drop on empty space below the rows can land and
    // append.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (index.column() == ShowColumn)
        flags |= Qt::ItemIsUserCheckable;
    if (index.column() == TitleColumn)
        flags |= Qt::ItemIsEditable;
    return flags;
}

QStringList InstrumentsTableModel::mimeTypes() const {
    using C = KOMultipleTracesInstrumentController;
    // One MIME type for each drag type the controller writes.
    return {C::mimeTypeFor(C::kDragTypeInstrument), C::mimeTypeFor(C::kDragTypeRowNumber)};
}

QMimeData* InstrumentsTableModel::mimeData(const QModelIndexList& indexes) const {
    // Each selected cell gives its own row, so a row selected across all three columns is passed
    // three times; the controller gets the list as it is.
    QList<int> rows;
    for (const QModelIndex& index : indexes)
        rows.append(index.row());
    // The view takes ownership of what this returns.
    return mController.writeRowsWithIndexes(rows).release();
}

bool InstrumentsTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction /*action*/,
                                            int /*row*/, int /*column*/,
                                            const QModelIndex& /*parent*/) const {
    // Only the data decides: the action and the drop position are ignored here.
    return data && mController.validateDrop(data) != Qt::IgnoreAction;
}

bool InstrumentsTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                         int /*column*/, const QModelIndex& parent) {
    if (!data || action == Qt::IgnoreAction)
        return false;
    // A drop onto a row lands before it; a drop past the end or on empty space appends.
    const int count = rowCount();
    // Example: row -1 on a valid parent at row 2 gives target 2; row -1 with no parent gives
    // count, so the item is appended.
    int target = row >= 0 ? row : (parent.isValid() ? parent.row() : count);
    // Keeps the target within 0..count, so row 9 in a five-row table becomes 5.
    target = std::clamp(target, 0, count);
    mController.acceptDrop(data, target);
    // The controller has already moved or inserted the row: the view must not remove the
    // source row after a move.
    return false;
}

Qt::DropActions InstrumentsTableModel::supportedDropActions() const {
    // Drops and drags both allow move and copy.
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions InstrumentsTableModel::supportedDragActions() const {
    return Qt::MoveAction | Qt::CopyAction;
}

} // namespace koru::framework
