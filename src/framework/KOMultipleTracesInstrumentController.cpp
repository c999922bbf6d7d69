/*
 * Keeps an ordered list of instrument models for a multiple-trace window and shows it in a table
 * through an InstrumentsTableModel. Models come and go through an archived dictionary, the
 * clipboard and drag-and-drop. Every change to the list happens under dataCollectionLock(), and,
 * once the table model exists, between beginListChange and endListChange. initWithWindowNibName
 * needs the table view: it creates the table model and restores the models archived under
 * kInstrumentDataKey. Copy and paste carry an InstrumentModelArray archive. A drag carries one
 * model, its row and this controller's identifier, and the identifier decides whether a drop moves
 * or copies.
 */
#include "framework/KOMultipleTracesInstrumentController.h"

#include "framework/InstrumentModelArray.h"
#include "framework/InstrumentsTableModel.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "utility/VEString.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTableView>

#include <algorithm>

using koru::framework::InstrumentModelArray;
using koru::framework::InstrumentsTableModel;
using koru::platform::InternalInconsistencyException;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

namespace {

// Marks a drag with the window it comes from, so a drop can tell a reorder from a copy.
const QString dragSourceMime = QStringLiteral("application/x-koru-drag-source");

} // namespace

// For example, the type name "foo" becomes "application/x-foo".
QString KOMultipleTracesInstrumentController::mimeTypeFor(const char* pasteboardType) {
    return QStringLiteral("application/x-") + QString::fromLatin1(pasteboardType);
}

KOMultipleTracesInstrumentController::KOMultipleTracesInstrumentController() = default;

KOMultipleTracesInstrumentController::~KOMultipleTracesInstrumentController() {
    // Detaches the view from mTableModel so the view holds no pointer to a model destroyed with
    // this controller.
    if (mTableView)
        mTableView->setModel(nullptr);
}

void KOMultipleTracesInstrumentController::initWithWindowNibName(const QString& nibName,
                                                                 const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    // Throws when the window gave no table view, since everything below uses it.
    InternalInconsistencyException::check(mTableView != nullptr, "table view is nil");
    mTableModel = std::make_unique<InstrumentsTableModel>(*this);
    mTableView->setModel(mTableModel.get());
    mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mTableView->setDragEnabled(true);
    mTableView->setAcceptDrops(true);
    mTableView->setDropIndicatorShown(true);
    mTableView->setDragDropMode(QAbstractItemView::DragDrop);
    mTableView->setDefaultDropAction(Qt::MoveAction);

    // Without a dictionary or without the key, the list stays empty. A value of another type is
    // logged and ignored.
    if (!dictionary)
        return;
    const QVariant data = dictionary->value(QString::fromLatin1(kInstrumentDataKey));
    if (!data.isValid())
        return;
    if (data.typeId() != QMetaType::QByteArray) {
        koru::log::warn("{}: \"instrumentData\" is no archive", description().toStdString());
        return;
    }
    // Models go through addInstrument, so each is appended in archive order and has its icon
    // signal connected.
    for (ModelPointer& model : InstrumentModelArray::modelsFromData(data.toByteArray()))
        addInstrument(std::move(model));
}

QVariantMap KOMultipleTracesInstrumentController::dictionaryRepresentation() const {
    QVariantMap dictionary = KOInstrumentController::dictionaryRepresentation();
    // The lock keeps the list from changing while it is archived.
    const std::lock_guard lock(dataCollectionLock());
    dictionary.insert(QString::fromLatin1(kInstrumentDataKey),
                      InstrumentModelArray(mInstruments).archivedData());
    return dictionary;
}

ChannelOutage KOMultipleTracesInstrumentController::inputOutage() const {
    ChannelOutage outage;
    for (const ModelPointer& model : mInstruments) {
        // Null entries are skipped, and the outages of all the others are combined with |=.
        if (model)
            outage |= model->inputOutage();
    }
    return outage;
}

KOMultipleTracesInstrumentController::ModelPointer
KOMultipleTracesInstrumentController::instrumentAt(int row) const {
    // Out-of-range rows, including -1, give null rather than failing.
    if (row < 0 || row >= instrumentCount())
        return nullptr;
    return mInstruments[static_cast<size_t>(row)];
}

std::vector<int> KOMultipleTracesInstrumentController::selectedRows() const {
    std::vector<int> rows;
    if (!mTableView || !mTableView->selectionModel())
        return rows;
    for (const QModelIndex& index : mTableView->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Sorting makes selectedInstrument and copy follow table order, not the order in which rows
    // were selected.
    std::sort(rows.begin(), rows.end());
    return rows;
}

KOMultipleTracesInstrumentController::ModelPointer
KOMultipleTracesInstrumentController::selectedInstrument() const {
    const auto rows = selectedRows();
    return rows.empty() ? nullptr : instrumentAt(rows.front());
}

void KOMultipleTracesInstrumentController::addInstrument(ModelPointer model) {
    insertInstrument(std::move(model), instrumentCount());
}

void KOMultipleTracesInstrumentController::insertInstrument(ModelPointer model, int index) {
    if (!model)
        return;
    // For example, index 7 in a list of 3 becomes 3 (an append), and -1 becomes 0.
    index = std::clamp(index, 0, instrumentCount());
    if (mTableModel) {
        const QObject* source = model.get();
        // The table model is the connection's context, so the connection ends when the table model
        // is destroyed.
        QObject::connect(model.get(), &KOInstrumentWrapper::iconChanged, mTableModel.get(),
                         [table = mTableModel.get(), source] { table->iconChanged(source); });
        // The lock covers only the vector change, and the begin/end pair brackets it so the table
        // can redraw.
        mTableModel->beginListChange();
    }
    {
        const std::lock_guard lock(dataCollectionLock());
        mInstruments.insert(mInstruments.begin() + index, std::move(model));
    }
    if (mTableModel)
        mTableModel->endListChange();
}

void KOMultipleTracesInstrumentController::removeInstrument(const KOInstrumentWrapper* model) {
    const auto it = std::find_if(mInstruments.begin(), mInstruments.end(),
                                 [model](const ModelPointer& m) { return m.get() == model; });
    if (it == mInstruments.end())
        return;
    if (mTableModel)
        mTableModel->beginListChange();
    // The model is moved out under the lock, so it stays alive until its icon connection is cut
    // below.
    ModelPointer removed;
    {
        const std::lock_guard lock(dataCollectionLock());
        removed = std::move(*it);
        mInstruments.erase(it);
    }
    if (mTableModel) {
        QObject::disconnect(removed.get(), &KOInstrumentWrapper::iconChanged, mTableModel.get(),
                            nullptr);
        mTableModel->endListChange();
    }
}

// A drop row d names the gap before the model that was at d. Taking the model out first shifts
// every gap below it up by one, so a downward move lands at d - 1 and an upward one at d.
void KOMultipleTracesInstrumentController::moveInstrument(int from, int to) {
    if (from < 0 || from >= instrumentCount())
        return;
    // In a list of 5, moving row 1 to drop row 4 gives target 3, and moving row 3 to drop row 0
    // gives target 0. A drop at from or from + 1 gives target == from, and nothing happens.
    const int target = std::clamp(from < to ? to - 1 : to, 0, instrumentCount() - 1);
    if (target == from)
        return;
    if (mTableModel)
        mTableModel->beginListChange();
    {
        const std::lock_guard lock(dataCollectionLock());
        ModelPointer model = std::move(mInstruments[static_cast<size_t>(from)]);
        mInstruments.erase(mInstruments.begin() + from);
        mInstruments.insert(mInstruments.begin() + target, std::move(model));
    }
    if (mTableModel)
        mTableModel->endListChange();
}

QString
KOMultipleTracesInstrumentController::findUniqueNameWithPrefix(const QString& prefix) const {
    // Tries "prefix 1" through "prefix 99" and returns the first name no title matches exactly. If
    // all 99 are taken, it returns the bare prefix.
    for (unsigned n = 1; n <= 99; ++n) {
        const QString candidate = QStringLiteral("%1 %2").arg(prefix).arg(n);
        const bool taken =
            std::any_of(mInstruments.cbegin(), mInstruments.cend(),
                        [&](const ModelPointer& m) { return m->title() == candidate; });
        if (!taken)
            return candidate;
    }
    return prefix;
}

void KOMultipleTracesInstrumentController::makeIdentifierUnique(KOInstrumentWrapper& model) const {
    const QString id = model.identifier();
    const bool taken = std::any_of(mInstruments.cbegin(), mInstruments.cend(),
                                   [&](const ModelPointer& m) { return m->identifier() == id; });
    // A new identifier is assigned only when another model in the list already uses this one.
    if (taken)
        model.assignFreshIdentifier();
}

void KOMultipleTracesInstrumentController::copy() {
    std::vector<ModelPointer> selection;
    for (int row : selectedRows())
        selection.push_back(instrumentAt(row));
    if (selection.empty())
        return;
    auto data = std::make_unique<QMimeData>();
    data->setData(mimeTypeFor(kCopyTypeArray), InstrumentModelArray(selection).archivedData());
    // release() hands ownership of the data to the clipboard.
    QGuiApplication::clipboard()->setMimeData(data.release());
}

void KOMultipleTracesInstrumentController::paste() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    const QString type = mimeTypeFor(kCopyTypeArray);
    if (!data || !data->hasFormat(type))
        return;
    for (ModelPointer& model : InstrumentModelArray::modelsFromData(data->data(type))) {
        // Pasting into the same window duplicates the instrument under a fresh identifier and
        // appends it to the end.
        makeIdentifierUnique(*model);
        addInstrument(std::move(model));
    }
}

std::unique_ptr<QMimeData>
KOMultipleTracesInstrumentController::writeRowsWithIndexes(QList<int> rows) const {
    auto data = std::make_unique<QMimeData>();
    // A drag carries one instrument, the first row's. Empty rows or an out-of-range first row give
    // empty data.
    if (rows.isEmpty())
        return data;
    const int row = rows.front();
    const ModelPointer model = instrumentAt(row);
    if (!model)
        return data;
    data->setData(mimeTypeFor(kDragTypeInstrument), InstrumentModelArray({model}).archivedData());
    // The row is stored for a move within the same window.
    data->setData(mimeTypeFor(kDragTypeRowNumber),
                  PropertyList::serialize(QVariant::fromValue<qint64>(row), PlistFormat::Binary));
    // This tag marks the source window, and validateDrop compares against it.
    data->setData(dragSourceMime, identifier().toUtf8());
    return data;
}

Qt::DropAction KOMultipleTracesInstrumentController::validateDrop(const QMimeData* data) const {
    // Data from this window means a move. Anything else, including data without the tag, means a
    // copy.
    if (data && data->data(dragSourceMime) == identifier().toUtf8())
        return Qt::MoveAction;
    return Qt::CopyAction;
}

bool KOMultipleTracesInstrumentController::acceptDrop(const QMimeData* data, int row) {
    // The result is true in every case, even for null or unreadable data; only the change to the
    // list depends on the payload.
    if (!data)
        return true;
    if (validateDrop(data) == Qt::MoveAction) {
        const auto read = PropertyList::parse(data->data(mimeTypeFor(kDragTypeRowNumber)));
        bool ok = false;
        const int from = read.value.toInt(&ok);
        // A row number that cannot be read makes the move do nothing.
        if (read.ok() && ok)
            moveInstrument(from, row);
        return true;
    }
    const QString type = mimeTypeFor(kDragTypeInstrument);
    if (!data->hasFormat(type))
        return true;
    auto models = InstrumentModelArray::modelsFromData(data->data(type));
    if (models.empty())
        return true;
    // Only the first archived model is inserted, at the drop row as clamped by insertInstrument.
    makeIdentifierUnique(*models.front());
    insertInstrument(std::move(models.front()), row);
    return true;
}
