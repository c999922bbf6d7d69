// Cost of writing a large CSV export to a file: an SPL-log-shaped table of a time column and
// three levels, and a table of four level columns (numbers only, no date formatting).
#include "shell/DateValueFormatter.h"
#include "shell/KODataExporter.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

// Rows made as they are read, one row object refilled, so the table costs no memory.
class SyntheticTable : public KODataExporting {
public:
    // The fixed English locale and the UTC zone keep the formatted times independent of the host's
    // locale and zone settings.
    SyntheticTable(std::int64_t rows, bool withTime) : m_rows(rows), m_withTime(withTime) {
        m_time = std::make_shared<koru::DateValueFormatter>(
            QLocale(QLocale::English, QLocale::UnitedStates), koru::DateValueFormatter::NoStyle,
            koru::DateValueFormatter::LongStyle);
        m_time->setTimeZone("UTC");
    }

    bool canExportData() const override { return true; }
    bool prepareDataForExporting(KODataExporter&) override { return true; }
    QStringList headers() const override {
        return m_withTime ? QStringList{"Time", "SPL", "AVG", "LEQ"}
                          : QStringList{"SPL", "AVG", "LEQ", "Peak"};
    }
    // Keys come from headers(), so each row's fields match the header order; the single row is
    // cleared and refilled for each index, and a visitor returning false ends the walk early.
    void enumerateRows(const RowVisitor& visitor) override {
        const QStringList keys = headers();
        // A fixed start makes every run emit the same times, one second apart per row.
        const koru::ExportTime start = koru::ExportTime{} + std::chrono::seconds(1733826030);
        koru::ExportRow row;
        for (std::int64_t i = 0; i < m_rows; ++i) {
            row.clear();
            if (m_withTime)
                row.set(keys[0], start + std::chrono::seconds(i));
            else
                row.set(keys[0], -20.0 - 0.013 * double(i % 1000));
            // The short moduli make the levels repeat cyclically; for example, row 100 gives SPL
            // 60 + 0.37 × (100 % 97) = 61.11.
            row.set(keys[1], 60.0 + 0.37 * double(i % 97));
            row.set(keys[2], 71.25 + 0.01 * double(i % 13));
            row.set(keys[3], 85.0 - 0.11 * double(i % 41));
            if (!visitor(row))
                return;
        }
    }
    // Only the Time column gets a formatter; every level column is handed nullptr.
    std::shared_ptr<koru::ValueFormatter> formatterForHeader(const QString& key) override {
        return key == "Time" ? m_time : nullptr;
    }
    std::optional<QString> unitForHeader(const QString& key) const override {
        return key == "Time" ? std::nullopt : std::optional<QString>("dB(A)");
    }
    // The total is known before enumeration starts, since rows are generated rather than stored.
    std::optional<std::uint64_t> exportRowCount() const override { return m_rows; }

private:
    std::int64_t m_rows;
    bool m_withTime;
    std::shared_ptr<koru::DateValueFormatter> m_time;
};

void exportTable(benchmark::State& state, bool withTime) {
    const std::int64_t rows = state.range(0);
    QTemporaryDir folder;
    const QString path = folder.filePath("export.csv");
    // The exporter and its table are built once, outside the timed loop.
    KODataExporter exporter(std::make_shared<SyntheticTable>(rows, withTime));
    for (auto _ : state) {
        if (exporter.startExportCsvToURL(QUrl::fromLocalFile(path)))
            state.SkipWithError("the export failed");
    }
    // Each iteration exports all rows, so items are iterations × rows.
    state.SetItemsProcessed(state.iterations() * rows);
    // The final file's size stands for every iteration's output.
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}

void BM_ExportSplLogWithTimes(benchmark::State& state) {
    exportTable(state, true);
}

void BM_ExportLevelsOnly(benchmark::State& state) {
    exportTable(state, false);
}

} // namespace

// Two sizes, a tenfold apart, show how the cost scales with the row count.
BENCHMARK(BM_ExportSplLogWithTimes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportLevelsOnly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
