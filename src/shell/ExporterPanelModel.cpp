/*
 * Adapts a data source and its KODataExporter to the export dialog. Each setter passes a changed
 * value on and emits previewChanged, and an unchanged value emits nothing. The preview is rebuilt
 * on request, except during an export, when the last one is returned. beginExport runs the write
 * on the background queue and hands progress and the end back to the main thread through posted
 * callbacks. m_exporting blocks a second export and any style change until finishExport clears it.
 */
#include "shell/ExporterPanelModel.h"

#include "platform/desktop/MainThread.h"
#include "platform/dispatch/KOBackgroundQueue.h"
#include "platform/fourcc/FourCC.h"
#include "shell/KODataExporter.h"
#include "shell/UiPrompter.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <atomic>

namespace koru {

const std::uint32_t ExporterPanelModel::kDateMenuTag = platform::fourCC("date");
const std::uint32_t ExporterPanelModel::kTimeMenuTag = platform::fourCC("time");
const QString ExporterPanelModel::kDateMenuTitle = QStringLiteral("Date Format");
const QString ExporterPanelModel::kTimeMenuTitle = QStringLiteral("Time Format");

namespace {

// Menu order: the four styles from short to full, then NoStyle last.
constexpr DateValueFormatter::Style kMenuStyles[] = {
    DateValueFormatter::ShortStyle, DateValueFormatter::MediumStyle, DateValueFormatter::LongStyle,
    DateValueFormatter::FullStyle, DateValueFormatter::NoStyle};

// Lower case without accents: "Été" and "ete" compare equal.
QString folded(const QString& text) {
    // NFKD splits an accented letter into its base letter and combining marks, which the loop
    // drops, and case folding makes the comparison blind to case: "Été" decomposes to E, mark, t,
    // e, mark, which gives "Ete" and then "ete".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString plain;
    plain.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing)
            plain += c;
    }
    return plain.toCaseFolded();
}

// Written on the background queue, read on the main thread; at most one hand-over is queued.
struct ExportProgress {
    std::atomic<quint64> rows{0};
    std::atomic<quint64> total{0};
    // True while a hand-over is queued. The main-thread callback clears it before reading rows and
    // total, so reports made before the read are merged into the queued one, and a report made
    // after it posts a new one.
    std::atomic<bool> posted{false};
};

} // namespace

// Headers and export ranges are read once from the source and never change after that. The clock
// defaults to system time; setClock replaces it for the titles of the style menu.
ExporterPanelModel::ExporterPanelModel(std::shared_ptr<KODataExporting> dataSource, QObject* parent)
    : QObject(parent), m_dataSource(std::move(dataSource)),
      m_exporter(KODataExporter::exporterWithDataSource(m_dataSource)),
      m_availableHeaders(m_dataSource->headers()),
      m_exportRanges(m_dataSource->availableExportRanges()),
      m_clock([] { return std::chrono::system_clock::now(); }) {}

ExporterPanelModel::~ExporterPanelModel() = default;

QStringList ExporterPanelModel::keyObjects() const {
    return m_exporter->csvKeys();
}

void ExporterPanelModel::setKeyObjects(const QStringList& keys) {
    if (keys == m_exporter->csvKeys())
        return;
    m_exporter->setCsvKeys(keys);
    emit previewChanged();
}

QString ExporterPanelModel::separatorItem() const {
    return m_exporter->csvSeparator();
}

void ExporterPanelModel::setSeparatorItem(const QString& separator) {
    if (separator == m_exporter->csvSeparator())
        return;
    m_exporter->setCsvSeparator(separator);
    emit previewChanged();
}

QString ExporterPanelModel::decimalSeparator() const {
    return m_exporter->decimalSeparator();
}

void ExporterPanelModel::setDecimalSeparator(const QString& separator) {
    if (separator == m_exporter->decimalSeparator())
        return;
    m_exporter->setDecimalSeparator(separator);
    emit previewChanged();
}

QString ExporterPanelModel::previewString() {
    // While an export runs, the exporter is at work on the background queue, so the preview is not
    // rebuilt from it.
    if (!m_exporting)
        m_lastPreview = m_exporter->csvPreviewString();
    return m_lastPreview;
}

quint32 ExporterPanelModel::exportRange() const {
    const std::optional<QVariantMap> options = m_dataSource->exportOptions();
    // A source with no options reports kNoExportRange; otherwise the range key is read as
    // unsigned, which gives 0 when the key is absent or not a number.
    if (!options)
        return kNoExportRange;
    return options->value(KODataExporting::kExportRangeKey).toUInt();
}

void ExporterPanelModel::setExportRange(quint32 range) {
    // With no options yet, any range is passed on, even one equal to kNoExportRange, as a map
    // holding only the range key.
    if (m_dataSource->exportOptions() && range == exportRange())
        return;
    m_dataSource->setExportOptions({{KODataExporting::kExportRangeKey, range}});
    emit previewChanged();
}

QStringList ExporterPanelModel::availableSeparators() {
    return {QStringLiteral(","), QStringLiteral(";"), QStringLiteral("Tab")};
}

QStringList ExporterPanelModel::availableDecimalSeparators() {
    return {QStringLiteral("."), QStringLiteral(",")};
}

QStringList ExporterPanelModel::completionsForSubstring(const QString& prefix) const {
    // Headers are folded again on each call, and an empty prefix matches every header.
    const QString wanted = folded(prefix);
    QStringList completions;
    for (const QString& header : m_availableHeaders) {
        if (folded(header).startsWith(wanted))
            completions.push_back(header);
    }
    return completions;
}

std::shared_ptr<DateValueFormatter>
ExporterPanelModel::dateFormatterForKey(const QString& key) const {
    // Null when the exporter has no formatter for the column, or its formatter is not a
    // DateValueFormatter.
    return std::dynamic_pointer_cast<DateValueFormatter>(m_exporter->formatterForKey(key));
}

bool ExporterPanelModel::hasMenuForRepresentedObject(const QString& key) const {
    return dateFormatterForKey(key) != nullptr;
}

ExporterPanelModel::StyleMenu ExporterPanelModel::styleMenuForKey(const QString& key) const {
    const std::shared_ptr<DateValueFormatter> formatter = dateFormatterForKey(key);
    if (!formatter)
        return {};
    // One instant serves every item, so all titles show the same time. The scratch formatter uses
    // the default locale with one style switched on at a time, time off for the date items and
    // date off for the time items; NoStyle therefore gives an empty title. `checked` marks the
    // column's current style.
    const ExportTime now = m_clock();
    DateValueFormatter scratch(QLocale{});
    StyleMenu menu;
    for (const DateValueFormatter::Style style : kMenuStyles) {
        scratch.setTimeStyle(DateValueFormatter::NoStyle);
        scratch.setDateStyle(style);
        menu.dateItems.push_back(
            {scratch.stringFromDate(now), style, formatter->dateStyle() == style});
        scratch.setDateStyle(DateValueFormatter::NoStyle);
        scratch.setTimeStyle(style);
        menu.timeItems.push_back(
            {scratch.stringFromDate(now), style, formatter->timeStyle() == style});
    }
    return menu;
}

void ExporterPanelModel::changeDateFormatterStyle(const QString& key, std::uint32_t menuTag,
                                                  DateValueFormatter::Style style) {
    const std::shared_ptr<DateValueFormatter> formatter = dateFormatterForKey(key);
    // Ignored while an export runs, so the exporter's formatter keeps its styles until the export
    // ends. An unknown tag changes nothing and emits nothing.
    if (!formatter || m_exporting)
        return;
    if (menuTag == kDateMenuTag)
        formatter->setDateStyle(style);
    else if (menuTag == kTimeMenuTag)
        formatter->setTimeStyle(style);
    else
        return;
    emit previewChanged();
}

bool ExporterPanelModel::exportWithSavePanel() {
    if (m_exporting)
        return false;
    FilePanel panel;
    panel.title = QStringLiteral("Export");
    panel.nameFilters = {QStringLiteral("CSV files (*.csv)"), QStringLiteral("All files (*)")};
    const std::optional<QString> path = uiPrompter().runSavePanel(panel);
    if (!path || path->isEmpty())
        return false;
    return beginExport(*path);
}

bool ExporterPanelModel::beginExport(const QString& path) {
    platform::SerialQueue* queue = KOBackgroundQueue();
    // With no queue or an export already running, nothing starts and m_exporting is left as it
    // was.
    if (m_exporting || !queue)
        return false;
    m_exporting = true;

    // The block keeps the exporter (and through it the source) alive; the model may go first,
    // and then only the alert is left to show.
    const QPointer<ExporterPanelModel> self(this);
    auto progress = std::make_shared<ExportProgress>();
    queue->async([exporter = m_exporter, url = QUrl::fromLocalFile(path), self, progress, queue] {
        // The exporter calls this with the rows written and the total when known. Both are stored
        // each time, but a hand-over is posted only when none is pending, so a fast export does
        // not queue one main-thread event for every report.
        const auto report = [&](std::uint64_t rows, std::optional<std::uint64_t> total) {
            queue->reportProgress(); // so that quitting waits for a file still being written
            progress->rows = rows;
            progress->total = total.value_or(0);
            if (progress->posted.exchange(true))
                return;
            platform::postToMainThread(QCoreApplication::instance(), [self, progress] {
                progress->posted = false;
                if (self)
                    emit self->exportProgressed(progress->rows, progress->total);
            });
        };
        const std::optional<utility::Error> error = exporter->startExportCsvToURL(url, report);
        // The end is always posted: a failure's alert is shown even if the model is gone.
        // finishExport runs only after the modal alert closes, so the model counts as exporting
        // while the alert is up, and it reports success only when no error came back.
        platform::postToMainThread(QCoreApplication::instance(), [self, error] {
            if (error) {
                Alert alert;
                alert.messageText = error->description;
                alert.informativeText = error->recoverySuggestion;
                uiPrompter().runModal(alert);
            }
            if (self)
                self->finishExport(!error);
        });
    });
    return true;
}

void ExporterPanelModel::finishExport(bool succeeded) {
    // Reached only from the end callback that beginExport posts to the main thread.
    m_exporting = false;
    emit exportEnded(succeeded);
}

} // namespace koru
