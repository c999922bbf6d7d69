/*
 * Dialogs for editing workspaces. KOWorkspacesDataSource forwards reads and writes to
 * koru::Workspaces and calls a change callback after each write. KOCaptureWorkspaceController asks
 * for the name and shortcut of a new workspace. KOWorkspaceTableModel shows a name column and a
 * shortcut column from the data source, and only names can be edited in place. KOWorkspaceEditor
 * pairs that table with a shortcut recorder: selecting a row loads the row's shortcut into the
 * recorder, ending a recording writes it back to that row, and Delete removes the row. Each read
 * returns a workspace map by value, so edits change that map and store it back whole.
 */
#include "app/ui/KOWorkspaceEditor.h"

#include "platform/exceptions/InternalInconsistencyException.h"
#include "shell/Workspaces.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

using koru::Workspaces;
using koru::platform::InternalInconsistencyException;

namespace {

QString key(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// The modifier mask as the workspace stores it, read through its low 32 bits; 0 when missing.
quint64 storedModifiers(const QVariantMap& workspace) {
    return static_cast<std::uint32_t>(workspace.value(key(Workspaces::kModifierKey)).toULongLong());
}

// OK and Cancel are routed to the controller's ok() and cancel(), so the caller sees the outcome
// through the controller.
QDialogButtonBox* okCancelButtons(ZOModalWindowController* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &ZOModalWindowController::ok);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog,
                     &ZOModalWindowController::cancel);
    return buttons;
}

} // namespace

// --- Data source ---------------------------------------------------------------------------------

KOWorkspacesDataSource::KOWorkspacesDataSource(koru::Workspaces& workspaces,
                                               std::function<void()> changed)
    : mWorkspaces(workspaces), mChanged(std::move(changed)) {}

qint64 KOWorkspacesDataSource::numberOfWorkspaces() const {
    return mWorkspaces.numberOfWorkspaces();
}

QVariantMap KOWorkspacesDataSource::workspaceDictionaryAtIndex(qint64 index) const {
    return mWorkspaces.workspaceDictionaryAtIndex(index);
}

void KOWorkspacesDataSource::setWorkspace(const std::optional<QVariantMap>& workspace,
                                          qint64 index) {
    // The callback runs after every write, including a deletion, which passes std::nullopt.
    mWorkspaces.setWorkspace(workspace, index);
    if (mChanged)
        mChanged();
}

// --- Capture sheet -------------------------------------------------------------------------------

KOCaptureWorkspaceController::KOCaptureWorkspaceController(std::int32_t number, QWidget* parent)
    : ZOModalWindowController(parent), mNumber(number) {
    setObjectName(QStringLiteral("captureworkspace"));
    setWindowTitle(tr("Capture Workspace"));
    mName = new QLineEdit(this);
    // For example, number 3 gives "Workspace 3". The text is selected so that typing replaces it.
    mName->setText(QStringLiteral("Workspace %1").arg(mNumber));
    mName->selectAll();
    mShortcutRecorder = new KOShortcutRecorder(this);

    auto* form = new QFormLayout;
    form->addRow(tr("Name:"), mName);
    form->addRow(tr("Shortcut:"), mShortcutRecorder);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(okCancelButtons(this));
}

QString KOCaptureWorkspaceController::workspaceName() const {
    return mName->text();
}

QString KOCaptureWorkspaceController::keyChars() const {
    // Empty when the recorder holds no characters.
    return mShortcutRecorder->keyChars().value_or(QString());
}

quint64 KOCaptureWorkspaceController::modifierFlags() const {
    return mShortcutRecorder->modifierFlags();
}

std::int32_t KOCaptureWorkspaceController::keyCode() const {
    return mShortcutRecorder->keyCode();
}

// --- Editor table --------------------------------------------------------------------------------

KOWorkspaceTableModel::KOWorkspaceTableModel(KOWorkspaceEditorDataSource& source, QObject* parent)
    : QAbstractTableModel(parent), mSource(source) {}

int KOWorkspaceTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has rows, one per workspace.
    return parent.isValid() ? 0 : static_cast<int>(mSource.numberOfWorkspaces());
}

int KOWorkspaceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant KOWorkspaceTableModel::data(const QModelIndex& index, int role) const {
    // Rows past the current count return no data. This covers a view that still holds indexes
    // after a deletion and before the model is reset.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole) ||
        index.row() >= mSource.numberOfWorkspaces())
        return {};
    const QVariantMap workspace = mSource.workspaceDictionaryAtIndex(index.row());
    switch (index.column()) {
    case Name:
        return workspace.value(key(Workspaces::kNameKey)).toString();
    case Key: {
        // A workspace stored without a key code shows as key code 0.
        const std::int32_t code =
            workspace.contains(key(Workspaces::kKeyCodeKey)) ? Workspaces::keyCodeOf(workspace) : 0;
        // The modifiers passed here are only the low 32 bits of the stored value.
        return KORecordedShortcut::readableString(storedModifiers(workspace), code);
    }
    default:
        return {};
    }
}

QVariant KOWorkspaceTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == Name ? tr("Name") : section == Key ? tr("Shortcut") : QVariant();
}

Qt::ItemFlags KOWorkspaceTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Only names can be edited in the table; shortcuts are changed through the recorder below it.
    if (index.column() == Name)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool KOWorkspaceTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.column() != Name ||
        index.row() >= mSource.numberOfWorkspaces())
        return false;
    // A value that is not a string fails the consistency check instead of being converted.
    InternalInconsistencyException::check(value.typeId() == QMetaType::QString,
                                          "must be string class");
    const QString name = value.toString();
    // An empty name is refused, and the old name stays.
    if (name.isEmpty())
        return false;
    // The stored map is changed and written back whole, so its key code, modifiers and characters
    // are kept.
    QVariantMap workspace = mSource.workspaceDictionaryAtIndex(index.row());
    workspace.insert(key(Workspaces::kNameKey), name);
    mSource.setWorkspace(workspace, index.row());
    // Only the edited cell is reported; the data source's change callback covers anything else.
    emit dataChanged(index, index);
    return true;
}

void KOWorkspaceTableModel::reload() {
    // The model keeps no rows of its own, so a reset with nothing in between makes views ask the
    // data source again for count and data after it changes.
    beginResetModel();
    endResetModel();
}

// --- Editor --------------------------------------------------------------------------------------

KOWorkspaceEditor::KOWorkspaceEditor(KOWorkspaceEditorDataSource& source, QWidget* parent)
    : ZOModalWindowController(parent), mSource(source) {
    setObjectName(QStringLiteral("workspaceeditor"));
    setWindowTitle(tr("Edit Workspaces"));
    mModel = new KOWorkspaceTableModel(source, this);
    mTableView = new QTableView(this);
    mTableView->setModel(mModel);
    mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    mTableView->verticalHeader()->hide();
    mTableView->horizontalHeader()->setSectionResizeMode(KOWorkspaceTableModel::Name,
                                                         QHeaderView::Stretch);
    mTableView->horizontalHeader()->setSectionResizeMode(KOWorkspaceTableModel::Key,
                                                         QHeaderView::ResizeToContents);
    mShortcutRecorder = new KOShortcutRecorder(this);

    auto* remove = new QPushButton(tr("Delete"), this);
    remove->setAutoDefault(false);
    connect(remove, &QPushButton::clicked, this, [this] { deleteSelected(); });
    // Delete and Backspace act only while the table has focus (WidgetShortcut), so they do not
    // take those keys from the name editor or the recorder.
    auto* deleteKey = new QAction(tr("Delete"), mTableView);
    deleteKey->setShortcuts({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
    deleteKey->setShortcutContext(Qt::WidgetShortcut);
    connect(deleteKey, &QAction::triggered, this, [this] { deleteSelected(); });
    mTableView->addAction(deleteKey);

    auto* done = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button emits rejected, which is connected to ok(), so closing the editor counts as
    // accepting it. Edits have already been stored by then.
    connect(done, &QDialogButtonBox::rejected, this, &ZOModalWindowController::ok);

    auto* shortcutRow = new QHBoxLayout;
    shortcutRow->addWidget(new QLabel(tr("Shortcut:"), this));
    shortcutRow->addWidget(mShortcutRecorder, 1);
    shortcutRow->addWidget(remove);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mTableView);
    layout->addLayout(shortcutRow);
    layout->addWidget(done);
    resize(420, 300);

    connect(mShortcutRecorder, &KOShortcutRecorder::recordingEnded, this,
            [this] { shortcutRecorderDidEndRecording(); });
    connect(mTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });
}

qint64 KOWorkspaceEditor::selectedRow() const {
    const QModelIndexList rows = mTableView->selectionModel()->selectedRows();
    // The first selected row, or -1 when nothing is selected or the row is past the current count.
    if (rows.isEmpty() || rows.front().row() >= mSource.numberOfWorkspaces())
        return -1;
    return rows.front().row();
}

void KOWorkspaceEditor::selectRow(qint64 row) {
    // A row out of range clears the selection instead of selecting nothing in particular.
    if (row < 0 || row >= mModel->rowCount()) {
        mTableView->selectionModel()->clearSelection();
        return;
    }
    // The index in column 0 together with the Rows flag selects the whole row, as the single-row
    // selection mode expects.
    mTableView->selectionModel()->select(mModel->index(static_cast<int>(row), 0),
                                         QItemSelectionModel::ClearAndSelect |
                                             QItemSelectionModel::Rows);
}

void KOWorkspaceEditor::selectionChanged() {
    const qint64 row = selectedRow();
    // With no selection, the recorder keeps whatever it last showed.
    if (row < 0)
        return;
    const QVariantMap workspace = mSource.workspaceDictionaryAtIndex(row);
    KORecordedShortcut shortcut;
    shortcut.keyCode = Workspaces::keyCodeOf(workspace);
    shortcut.modifierFlags = storedModifiers(workspace);
    shortcut.characters = workspace.value(key(Workspaces::kKeyKey)).toString();
    mShortcutRecorder->setValue(shortcut);
}

void KOWorkspaceEditor::deleteSelected() {
    const qint64 row = selectedRow();
    if (row < 0)
        return;
    // The reset that follows drops the selection, so the recorder keeps showing the deleted
    // workspace's shortcut until another row is selected.
    mSource.setWorkspace(std::nullopt, row);
    mModel->reload();
}

void KOWorkspaceEditor::shortcutRecorderDidEndRecording() {
    const qint64 row = selectedRow();
    if (row < 0)
        return;
    QVariantMap workspace = mSource.workspaceDictionaryAtIndex(row);
    const std::int32_t code = currentKeyCode();
    // A key code of -1 stores empty characters next to it.
    workspace.insert(key(Workspaces::kKeyCodeKey), Workspaces::storedKeyCode(code));
    workspace.insert(key(Workspaces::kModifierKey),
                     QVariant::fromValue<quint64>(currentModifierFlags()));
    workspace.insert(key(Workspaces::kKeyKey),
                     code == -1 ? QString() : mShortcutRecorder->keyChars().value_or(QString()));
    mSource.setWorkspace(workspace, row);
    // The reset drops the selection, so the row is selected again. That fires selectionChanged(),
    // which reloads the recorder from the values just stored.
    mModel->reload();
    selectRow(row);
}
