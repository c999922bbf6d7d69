/*
 * Builds the export dialog's widgets over an ExporterPanelModel that holds the export settings;
 * the widgets show and forward them. Buttons, double-clicks, the completer and Return compute a
 * new key list, set it on the model and refill both lists from it. Drags instead change the chosen
 * list first, and its row signals copy its texts into the model, with m_filling muting them during
 * refills. The model's previewChanged refreshes the pop-ups and preview under signal blockers, and
 * Export disables the inputs until exportEnded, with exportProgressed moving the bar in between.
 */
#include "shell/ui/KOExporterPanelViewController.h"

#include "shell/KODataExporter.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>
#include <QVBoxLayout>

using koru::DateValueFormatter;
using koru::ExporterPanelModel;

namespace {

// Dynamic property on each style action that carries its column key to changeDateFormatterStyle.
const char* const kKeyProperty = "koru.exporter.key";
constexpr int kProgressSteps = 1000; // QProgressBar counts in int; rows may not fit

// Row order of the chosen list becomes the export column order.
QStringList itemTexts(const QListWidget* list) {
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        const QString text = list->item(row)->text();
        if (!text.isEmpty()) // a dropped item has no text for a moment
            texts.push_back(text);
    }
    return texts;
}

// Move as default drop action makes a column dragged between lists leave its source; the custom
// context menu policy lets showStyleMenu handle right-clicks.
void setUpColumnList(QListWidget* list) {
    list->setDragDropMode(QAbstractItemView::DragDrop);
    list->setDefaultDropAction(Qt::MoveAction);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
}

} // namespace

// With delete-on-close set by beginExportSheetInWindow, the returned pointer is no longer valid
// once the dialog has closed.
KOExporterPanelViewController*
KOExporterPanelViewController::runExporterSheetInWindow(QWidget* window,
                                                        std::shared_ptr<KODataExporting> source) {
    KOExporterPanelViewController* controller = exporterPanelViewForDataSource(std::move(source));
    controller->beginExportSheetInWindow(window);
    return controller;
}

// With a parent, Qt deletes the dialog with it; without one and without beginExportSheetInWindow,
// the caller must delete it.
KOExporterPanelViewController* KOExporterPanelViewController::exporterPanelViewForDataSource(
    std::shared_ptr<KODataExporting> dataSource, QWidget* parent) {
    return new KOExporterPanelViewController(std::move(dataSource), parent);
}

KOExporterPanelViewController::KOExporterPanelViewController(
    std::shared_ptr<KODataExporting> dataSource, QWidget* parent)
    : QDialog(parent), m_model(new ExporterPanelModel(std::move(dataSource), this)) {
    setWindowTitle(tr("Export"));
    // The widgets must exist before fillColumnLists and refreshFromModel fill them.
    buildLayout();
    fillColumnLists();
    refreshFromModel();

    // The model's signals are connected after the initial fill, so the constructor's own refresh
    // is the first one.
    connect(m_model, &ExporterPanelModel::previewChanged, this,
            &KOExporterPanelViewController::refreshFromModel);
    connect(m_model, &ExporterPanelModel::exportProgressed, this,
            &KOExporterPanelViewController::exportProgressed);
    connect(m_model, &ExporterPanelModel::exportEnded, this,
            &KOExporterPanelViewController::exportEnded);
}

KOExporterPanelViewController::~KOExporterPanelViewController() = default;

void KOExporterPanelViewController::buildLayout() {
    m_availableList = new QListWidget(this);
    m_chosenList = new QListWidget(this);
    setUpColumnList(m_availableList);
    setUpColumnList(m_chosenList);
    m_addButton = new QPushButton(tr("Add \u203A"), this);
    m_removeButton = new QPushButton(tr("\u2039 Remove"), this);
    auto* moveButtons = new QVBoxLayout;
    moveButtons->addStretch();
    moveButtons->addWidget(m_addButton);
    moveButtons->addWidget(m_removeButton);
    moveButtons->addStretch();

    auto* columns = new QGridLayout;
    columns->addWidget(new QLabel(tr("Available columns:"), this), 0, 0);
    columns->addWidget(new QLabel(tr("Exported columns, in order:"), this), 0, 2);
    columns->addWidget(m_availableList, 1, 0);
    columns->addLayout(moveButtons, 1, 1);
    columns->addWidget(m_chosenList, 1, 2);

    m_columnField = new QLineEdit(this);
    m_columnField->setPlaceholderText(tr("Type a column name to add it"));
    m_completions = new QStringListModel(this);
    m_completer = new QCompleter(m_completions, this);
    // The model already holds only the matches (accents ignored, which QCompleter cannot do).
    m_completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    m_completer->setWidget(m_columnField);

    m_separatorPopUp = new QComboBox(this);
    // The pop-ups list the model's choices as text; the choice goes back through
    // currentTextChanged below.
    m_separatorPopUp->addItems(ExporterPanelModel::availableSeparators());
    m_decimalPopUp = new QComboBox(this);
    m_decimalPopUp->addItems(ExporterPanelModel::availableDecimalSeparators());
    m_rangeLabel = new QLabel(tr("Range:"), this);
    m_rangePopUp = new QComboBox(this);
    for (const koru::ExportRange& range : m_model->exportRanges())
        m_rangePopUp->addItem(range.name, range.value);
    // Label and pop-up are hidden for a table without ranges; refreshFromModel then leaves the
    // pop-up alone.
    m_rangeLabel->setVisible(m_model->showExportRanges());
    m_rangePopUp->setVisible(m_model->showExportRanges());

    auto* options = new QFormLayout;
    options->addRow(tr("Add column:"), m_columnField);
    options->addRow(tr("Field separator:"), m_separatorPopUp);
    options->addRow(tr("Decimal separator:"), m_decimalPopUp);
    options->addRow(m_rangeLabel, m_rangePopUp);

    m_preview = new QPlainTextEdit(this);
    m_preview->setReadOnly(true);
    m_preview->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_preview->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    m_progress = new QProgressBar(this);
    m_progress->setVisible(false);

    auto* buttons = new QDialogButtonBox(this);
    // The button box's accepted and rejected signals are left unconnected, so both buttons act
    // only through the clicked handlers below.
    m_exportButton = buttons->addButton(tr("Export\u2026"), QDialogButtonBox::AcceptRole);
    m_cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_exportButton->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addLayout(options);
    layout->addWidget(new QLabel(tr("Preview:"), this));
    layout->addWidget(m_preview, 1);
    layout->addWidget(m_progress);
    layout->addWidget(buttons);

    connect(m_addButton, &QPushButton::clicked, this,
            [this] { moveSelected(m_availableList, m_chosenList); });
    connect(m_removeButton, &QPushButton::clicked, this,
            [this] { moveSelected(m_chosenList, m_availableList); });
    connect(m_availableList, &QListWidget::itemDoubleClicked, this,
            [this] { moveSelected(m_availableList, m_chosenList); });
    connect(m_chosenList, &QListWidget::itemDoubleClicked, this,
            [this] { moveSelected(m_chosenList, m_availableList); });
    // Drags change the chosen list's rows directly; the model follows whatever they did.
    QAbstractItemModel* chosenRows = m_chosenList->model();
    // Any change of the chosen rows, including the text a dropped item receives after insertion,
    // rewrites the model's key list.
    const auto sync = &KOExporterPanelViewController::syncKeysFromChosenList;
    connect(chosenRows, &QAbstractItemModel::rowsInserted, this, sync);
    connect(chosenRows, &QAbstractItemModel::rowsRemoved, this, sync);
    connect(chosenRows, &QAbstractItemModel::rowsMoved, this, sync);
    connect(chosenRows, &QAbstractItemModel::dataChanged, this, sync);
    // Both lists offer the same style menu, for columns still available and columns already
    // chosen.
    connect(m_availableList, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { showStyleMenu(m_availableList, at); });
    connect(m_chosenList, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { showStyleMenu(m_chosenList, at); });

    // textEdited fires only for typing, so clearing the field from code does not reopen the
    // completions.
    connect(m_columnField, &QLineEdit::textEdited, this,
            &KOExporterPanelViewController::updateCompletions);
    // Return in the field adds the column rather than pressing the dialog's default button.
    m_columnField->installEventFilter(this);
    // Completions exclude chosen columns, so the appended key is not already in the list.
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& key) {
                m_model->setKeyObjects(m_model->keyObjects() << key);
                fillColumnLists();
                // The completer writes the choice into the field after this: clear it later.
                QMetaObject::invokeMethod(m_columnField, &QLineEdit::clear, Qt::QueuedConnection);
            });

    // Empty text, which a combo box reports when it has no current item, is not passed to the
    // model.
    connect(m_separatorPopUp, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (!text.isEmpty())
            m_model->setSeparatorItem(text);
    });
    connect(m_decimalPopUp, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (!text.isEmpty())
            m_model->setDecimalSeparator(text);
    });
    // Index -1 means no item is selected and is ignored.
    connect(m_rangePopUp, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            m_model->setExportRange(m_rangePopUp->itemData(index).toUInt());
    });

    connect(m_exportButton, &QPushButton::clicked, this, [this] {
        // Inputs go off before the save panel, so nothing changes while it is open. If
        // exportWithSavePanel returns false they come back at once and no progress shows;
        // otherwise they stay off until exportEnded.
        setInputsEnabled(false);
        if (m_model->exportWithSavePanel()) {
            m_progress->setRange(0, 0); // busy until the first count arrives
            m_progress->setVisible(true);
        } else {
            setInputsEnabled(true);
        }
    });
    // Goes to the overridden reject, which ignores the click while exporting.
    connect(m_cancelButton, &QPushButton::clicked, this, &KOExporterPanelViewController::reject);
}

void KOExporterPanelViewController::beginExportSheetInWindow(QWidget* window) {
    if (window) {
        // Reparenting keeps the Dialog flag so the dialog stays its own window over `window`
        // rather than becoming a child widget.
        setParent(window, windowFlags() | Qt::Dialog);
        setWindowModality(Qt::WindowModal);
    }
    setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, unlike exec; closing the dialog then deletes it, with or without a
    // window.
    open();
}

void KOExporterPanelViewController::fillColumnLists() {
    // Clearing and refilling emit the chosen list's row signals; the flag keeps those half-filled
    // states from being written to the model.
    m_filling = true;
    const QStringList chosen = m_model->keyObjects();
    m_chosenList->clear();
    m_chosenList->addItems(chosen);
    m_availableList->clear();
    // Available columns keep the model's header order, minus those already chosen.
    for (const QString& header : m_model->availableHeaders()) {
        if (!chosen.contains(header))
            m_availableList->addItem(header);
    }
    m_filling = false;
}

void KOExporterPanelViewController::syncKeysFromChosenList() {
    if (!m_filling)
        m_model->setKeyObjects(itemTexts(m_chosenList));
}

void KOExporterPanelViewController::moveSelected(QListWidget* from, QListWidget* to) {
    const QList<QListWidgetItem*> selected = from->selectedItems();
    if (selected.isEmpty())
        return;
    // Adding appends in the order selectedItems returns, e.g. chosen [A, B] plus C gives [A, B,
    // C]; removing drops every occurrence of a key.
    QStringList keys = m_model->keyObjects();
    for (const QListWidgetItem* item : selected) {
        if (to == m_chosenList)
            keys.push_back(item->text());
        else
            keys.removeAll(item->text());
    }
    m_model->setKeyObjects(keys);
    // Rebuilding both lists from the model clears the selection and shows the model's order.
    fillColumnLists();
}

void KOExporterPanelViewController::updateCompletions(const QString& text) {
    QStringList offered = m_model->completionsForSubstring(text);
    const QStringList chosen = m_model->keyObjects();
    // A column already exported is never offered again.
    offered.removeIf([&](const QString& key) { return chosen.contains(key); });
    m_completions->setStringList(offered);
    // The popup opens only when there is text and at least one match, and is hidden otherwise.
    if (!text.isEmpty() && !offered.isEmpty())
        m_completer->complete();
    else
        m_completer->popup()->hide();
}

bool KOExporterPanelViewController::eventFilter(QObject* watched, QEvent* event) {
    // With an empty field the key is not taken here and goes on as usual.
    if (watched == m_columnField && event->type() == QEvent::KeyPress &&
        !m_columnField->text().isEmpty()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            addColumnFromField();
            // Consuming the key keeps the dialog's default Export button from being pressed.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void KOExporterPanelViewController::addColumnFromField() {
    // The completions are recomputed for the current text so that the choice never rests on a
    // stale list.
    updateCompletions(m_columnField->text());
    const QStringList offered = m_completions->stringList();
    if (m_columnField->text().isEmpty() || offered.isEmpty())
        return;
    // The first match is taken, which need not equal the typed text; with no match nothing is
    // added and the field keeps its text.
    m_model->setKeyObjects(m_model->keyObjects() << offered.constFirst());
    fillColumnLists();
    m_columnField->clear();
    m_completer->popup()->hide();
}

void KOExporterPanelViewController::showStyleMenu(QListWidget* list, const QPoint& position) {
    const QListWidgetItem* item = list->itemAt(position);
    if (!item)
        return;
    // The caller owns the menu; exec blocks until it closes, and the unique_ptr then deletes it
    // together with its actions.
    std::unique_ptr<QMenu> menu(menuForRepresentedObject(item->text(), this));
    if (menu)
        menu->exec(list->viewport()->mapToGlobal(position));
}

QMenu* KOExporterPanelViewController::menuForRepresentedObject(const QString& key,
                                                               QWidget* parent) {
    // Null for a column without date styles, so showStyleMenu shows nothing.
    if (!m_model->hasMenuForRepresentedObject(key))
        return nullptr;
    const ExporterPanelModel::StyleMenu styles = m_model->styleMenuForKey(key);
    auto* menu = new QMenu(parent);
    const auto addSubmenu = [&](const QString& title, std::uint32_t tag,
                                const std::vector<ExporterPanelModel::StyleItem>& items) {
        QMenu* submenu = menu->addMenu(title);
        // changeDateFormatterStyle reads this tag back through the action's parent menu to tell
        // the date styles from the time styles.
        submenu->menuAction()->setData(tag);
        for (const ExporterPanelModel::StyleItem& style : items) {
            // An item with an empty title stands for no style and is shown as "None".
            QAction* action = submenu->addAction(style.title.isEmpty() ? tr("None") : style.title);
            action->setCheckable(true);
            action->setChecked(style.checked);
            // The style travels as int data and is cast back to DateValueFormatter::Style on
            // trigger.
            action->setData(static_cast<int>(style.style));
            action->setProperty(kKeyProperty, key);
            connect(action, &QAction::triggered, this,
                    [this, action] { changeDateFormatterStyle(action); });
        }
    };
    addSubmenu(ExporterPanelModel::kDateMenuTitle, ExporterPanelModel::kDateMenuTag,
               styles.dateItems);
    addSubmenu(ExporterPanelModel::kTimeMenuTitle, ExporterPanelModel::kTimeMenuTag,
               styles.timeItems);
    return menu;
}

void KOExporterPanelViewController::changeDateFormatterStyle(QAction* item) {
    // addAction parents an action to its submenu, so an action of any other parent, or null, is
    // ignored.
    const auto* submenu = item ? qobject_cast<QMenu*>(item->parent()) : nullptr;
    if (!submenu)
        return;
    m_model->changeDateFormatterStyle(item->property(kKeyProperty).toString(),
                                      submenu->menuAction()->data().toUInt(),
                                      static_cast<DateValueFormatter::Style>(item->data().toInt()));
}

void KOExporterPanelViewController::refreshFromModel() {
    // The blockers keep setCurrentText from firing the handlers above, which would write the shown
    // values back into the model.
    const QSignalBlocker separatorBlocker(m_separatorPopUp);
    const QSignalBlocker decimalBlocker(m_decimalPopUp);
    const QSignalBlocker rangeBlocker(m_rangePopUp);
    m_separatorPopUp->setCurrentText(m_model->separatorItem());
    m_decimalPopUp->setCurrentText(m_model->decimalSeparator());
    if (m_model->showExportRanges())
        m_rangePopUp->setCurrentIndex(m_rangePopUp->findData(m_model->exportRange()));
    m_preview->setPlainText(m_model->previewString());
}

void KOExporterPanelViewController::setInputsEnabled(bool enabled) {
    // Cancel is disabled too, matching reject, which ignores Escape during an export.
    for (QWidget* input : std::initializer_list<QWidget*>{
             m_availableList, m_chosenList, m_addButton, m_removeButton, m_columnField,
             m_separatorPopUp, m_decimalPopUp, m_rangePopUp, m_exportButton, m_cancelButton})
        input->setEnabled(enabled);
}

void KOExporterPanelViewController::exportProgressed(quint64 rows, quint64 total) {
    if (total == 0)
        return;
    m_progress->setRange(0, kProgressSteps);
    // Rows are clamped to total and scaled to the steps: 250 of 1000 rows gives 250 × 1000 / 1000
    // = 250.
    m_progress->setValue(static_cast<int>(std::min<quint64>(rows, total) * kProgressSteps / total));
}

void KOExporterPanelViewController::exportEnded(bool succeeded) {
    setInputsEnabled(true);
    if (succeeded) {
        // Accepting closes the dialog; from runExporterSheetInWindow that also deletes it.
        accept();
        return;
    }
    // The alert has said why; the choices stay for another place or another try.
    m_progress->setVisible(false);
}

void KOExporterPanelViewController::reject() {
    // The dialog stays until the file is written, so the progress stays in view.
    if (!m_model->isExporting())
        QDialog::reject();
}
