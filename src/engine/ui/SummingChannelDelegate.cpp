/*
 * Edits summing-table cells with a combo box filled from the device's summing-table menu for that
 * cell, each action's text as an entry and its data as the value stored. setEditorData selects the
 * entry holding the cell's value, or none when the source has gone. setModelData writes back only
 * when an entry is selected, so a pop-up left untouched over a removed source leaves the cell as
 * it was.
 */
#include "engine/ui/SummingChannelDelegate.h"

#include "engine/KOAudioDevice.h"

#include "engine/ui/KOAudioDeviceMenus.h"
#include "engine/ui/SummingChannelTableModel.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>

namespace koru {

SummingChannelDelegate::SummingChannelDelegate(KOAudioDevice& device, QObject* parent)
    : QStyledItemDelegate(parent), mDevice(device) {}

QWidget* SummingChannelDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                              const QModelIndex& index) const {
    auto* popUp = new QComboBox(parent);
    // The column number becomes the device's column identifier, so the pop-up offers the same
    // choices as the menu for this cell.
    const auto menu = KOAudioDeviceMenus::summingTableMenu(
        mDevice, SummingChannelTableModel::columnIdentifier(index.column()), index.row(), nullptr);
    for (const QAction* item : menu->actions()) {
        popUp->addItem(item->text(), item->data());
    }
    return popUp;
}

void SummingChannelDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* popUp = qobject_cast<QComboBox*>(editor);
    if (popUp == nullptr) {
        return;
    }
    // A source that left selects nothing: closing the pop-up must not pick the channel that
    // took its number.
    const bool gone = mDevice.summingTableSourceGone(
        SummingChannelTableModel::columnIdentifier(index.column()), index.row());
    // findData also gives -1 when no entry carries the value, so an unknown value shows no
    // selection either.
    popUp->setCurrentIndex(gone ? -1 : popUp->findData(index.data(Qt::EditRole).toInt()));
}

void SummingChannelDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                          const QModelIndex& index) const {
    const auto* popUp = qobject_cast<QComboBox*>(editor);
    // With nothing selected, from either case in setEditorData, the model is left unchanged.
    if (popUp == nullptr || popUp->currentIndex() < 0) {
        return;
    }
    model->setData(index, popUp->currentData(), Qt::EditRole);
}

} // namespace koru
