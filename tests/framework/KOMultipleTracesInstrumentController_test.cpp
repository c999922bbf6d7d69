/*
 * Tests a controller that keeps a list of instrument models and shows them in a table. It covers
 * unique naming, moving rows by drag and drop within one controller and between two, copy and
 * paste through the clipboard, saving to and restoring from a property-list dictionary, table
 * editing and locking against a running data collection. The fixture builds controllers with
 * KOInstrumentController::create and fills them with TestModel wrappers, whose titles the tests
 * read back in list order. Each test makes its own controllers; only the clipboard outlives one,
 * and the copy test uses it to carry models from one controller to another.
 */
#include "InstrumentTestSupport.h"

#include "framework/InstrumentModelArray.h"
#include "framework/InstrumentsTableModel.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/plist/PropertyList.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMimeData>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using koru::framework::InstrumentModelArray;
using koru::platform::InternalInconsistencyException;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::FakeInstrumentDevice;
using koru::test::TestModel;
using koru::test::TestTracesController;

namespace {

class TracesTest : public ::testing::Test {
protected:
    // TestModel is registered before each test so that archived entries whose "$class" is
    // TestModel can be rebuilt; the unreadable-entries tests rely on this to tell a known class
    // from an unknown one.
    void SetUp() override { TestModel::registerClass(); }

    // With a null dictionary the controller starts empty; with a dictionary it restores from it,
    // as the round-trip and unreadable-entries tests do.
    static std::unique_ptr<TestTracesController> make(const QVariantMap* dictionary = nullptr) {
        return KOInstrumentController::create<TestTracesController>("traces", dictionary);
    }
    static std::shared_ptr<TestModel> model(const QString& title) {
        return KOInstrumentWrapper::create<TestModel>(title);
    }
    static void fill(KOMultipleTracesInstrumentController& c, const QStringList& titles) {
        for (const QString& title : titles)
            c.addInstrument(model(title));
    }
    static QStringList titles(const KOMultipleTracesInstrumentController& c) {
        QStringList result;
        for (const auto& m : c.instruments())
            result.append(m->title());
        return result;
    }
    // Clears the selection first and then selects whole rows in the order given, so the copy test
    // can select rows out of list order.
    static void select(KOMultipleTracesInstrumentController& c, std::initializer_list<int> rows) {
        auto* selection = c.instrumentsTableView()->selectionModel();
        selection->clearSelection();
        for (int row : rows)
            selection->select(c.instrumentsArrayController()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    FakeInstrumentDevice device{{"In 1"}};
};

// Names take the lowest free number: with Analyzer 1 and 3 taken the answer is Analyzer 2, and
// lower-case "analyzer 2" does not occupy it. Once Transfer 1 to 99 all exist, the bare prefix is
// returned.
TEST_F(TracesTest, UniqueNamesFillTheFirstGapThenFallBackToThePrefix) {
    auto c = make();
    EXPECT_EQ(c->findUniqueNameWithPrefix("Analyzer"), "Analyzer 1");
    fill(*c, {"Analyzer 1", "Analyzer 3", "analyzer 2"});
    EXPECT_EQ(c->findUniqueNameWithPrefix("Analyzer"), "Analyzer 2");
    for (int n = 1; n <= 99; ++n)
        c->addInstrument(model(QStringLiteral("Transfer %1").arg(n)));
    EXPECT_EQ(c->findUniqueNameWithPrefix("Transfer"), "Transfer");
}

// One drag: the row dragged, the row it is dropped at, and the titles expected afterwards.
struct MoveCase {
    int from;
    int dropRow;
    QStringList order;
};

class TableReorder : public TracesTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(TableReorder, DraggedRowLandsBeforeTheDropRow) {
    auto c = make();
    fill(*c, {"A", "B", "C", "D"});
    auto* table = c->instrumentsArrayController();
    // The drag carries two cells of the same row, in column 2 and column 0, and must still move
    // one row.
    std::unique_ptr<QMimeData> data(
        table->mimeData({table->index(GetParam().from, 2), table->index(GetParam().from, 0)}));
    ASSERT_TRUE(table->canDropMimeData(data.get(), Qt::MoveAction, GetParam().dropRow, 0, {}));
    EXPECT_EQ(c->validateDrop(data.get()), Qt::MoveAction);
    table->dropMimeData(data.get(), Qt::MoveAction, GetParam().dropRow, 0, {});
    EXPECT_EQ(titles(*c), GetParam().order);
    EXPECT_EQ(table->rowCount(), 4);
}

// Worked cases on A B C D: D from row 3 dropped at row 1 lands before B; A from row 0 dropped at
// row 3 lands before D; a drop at row 4 appends; row 1 dropped at row 1 or 2, its own slot or just
// after it, changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Moves, TableReorder,
    ::testing::Values(MoveCase{3, 1, {"A", "D", "B", "C"}}, MoveCase{0, 3, {"B", "C", "A", "D"}},
                      MoveCase{2, 0, {"C", "A", "B", "D"}}, MoveCase{0, 4, {"B", "C", "D", "A"}},
                      MoveCase{1, 1, {"A", "B", "C", "D"}}, MoveCase{1, 2, {"A", "B", "C", "D"}}));

TEST_F(TracesTest, OnlyTheFirstDraggedRowTravelsAndAForeignDropInsertsACopy) {
    auto source = make();
    auto target = make();
    fill(*source, {"A", "B", "C"});
    fill(*target, {"X", "Y"});
    source->instruments()[2]->setNotes("loud");

    // Rows 2 and 0 are written in that order, yet only C, the first one, arrives in the target.
    const auto data = source->writeRowsWithIndexes({2, 0});
    // Between two controllers the drop is a copy, so the source keeps its three models.
    EXPECT_EQ(target->validateDrop(data.get()), Qt::CopyAction);
    EXPECT_TRUE(target->acceptDrop(data.get(), 1));

    EXPECT_EQ(titles(*target), (QStringList{"X", "C", "Y"}));
    EXPECT_EQ(titles(*source), (QStringList{"A", "B", "C"}));
    // The inserted model is a different object with the same identifier and the notes carried
    // over.
    const auto copy = target->instruments()[1];
    EXPECT_NE(copy, source->instruments()[2]);
    EXPECT_EQ(copy->identifier(), source->instruments()[2]->identifier());
    EXPECT_EQ(copy->notes(), "loud");

    // Mime data with no models is accepted but adds nothing, so the count stays at 3.
    QMimeData empty;
    EXPECT_TRUE(target->acceptDrop(&empty, 0));
    EXPECT_EQ(target->instrumentCount(), 3);
}

TEST_F(TracesTest, CopyAndPasteAppendCopiesInListOrderWithFreshIdentifiers) {
    auto c = make();
    fill(*c, {"A", "B", "C", "D"});
    // Rows are selected as D, A, C; selectedInstrument reports A, the first in list order, and the
    // pasted copies come out as A, C, D.
    select(*c, {3, 0, 2});
    EXPECT_EQ(c->selectedInstrument()->title(), "A");
    c->copy();
    c->paste();
    EXPECT_EQ(titles(*c), (QStringList{"A", "B", "C", "D", "A", "C", "D"}));
    QSet<QString> identifiers;
    for (const auto& m : c->instruments())
        identifiers.insert(m->identifier());
    // Four originals plus three copies give seven distinct identifiers, so pasting into the same
    // controller gives each copy a new identifier.
    EXPECT_EQ(identifiers.size(), 7);

    // Pasted into another window the copies keep their identifiers.
    auto other = make();
    other->paste();
    ASSERT_EQ(other->instrumentCount(), 3);
    EXPECT_EQ(other->instruments()[0]->identifier(), c->instruments()[0]->identifier());

    // Plain text on the clipboard is not models, and paste leaves the list unchanged.
    QGuiApplication::clipboard()->setText("not models");
    other->paste();
    EXPECT_EQ(other->instrumentCount(), 3);
}

TEST_F(TracesTest, SavedListRoundTripsThroughAPropertyListFile) {
    // The German locale writes decimals with a comma, so a value written or read through
    // locale-aware formatting would not come back as 0.25; the test is skipped where that locale
    // is missing.
    koru::test::ScopedLocale locale("de_DE.UTF-8");
    if (!locale.active())
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    auto c = make();
    fill(*c, {"Analyzer 1", "Analyzer 2"});
    std::static_pointer_cast<TestModel>(c->instruments()[1])->gain = 0.25;
    c->instrumentWindow()->setGeometry(60, 70, 400, 300);
    const QVariantMap saved = c->dictionaryRepresentation();
    // The models are stored as bytes under "instrumentData", and those bytes must survive the XML
    // property list being written and read.
    ASSERT_TRUE(saved.value("instrumentData").canConvert<QByteArray>());

    const QString path = koru::test::testRoot() + "/traces.plist";
    ASSERT_TRUE(PropertyList::write(path, saved, PlistFormat::Xml));
    const QVariantMap read = PropertyList::read(path).value.toMap();
    auto restored = make(&read);

    // The restored controller must produce the identical dictionary, window geometry included, not
    // only the same titles.
    EXPECT_EQ(restored->dictionaryRepresentation(), saved);
    ASSERT_EQ(titles(*restored), titles(*c));
    EXPECT_EQ(restored->instruments()[1]->identifier(), c->instruments()[1]->identifier());
    EXPECT_EQ(std::static_pointer_cast<TestModel>(restored->instruments()[1])->gain, 0.25);
}

TEST_F(TracesTest, UnreadableEntriesAreSkippedAndTheRestLoads) {
    const QVariantMap good{{"$class", "TestModel"}, {"title", "Kept"}, {"identifier", "ID-1"}};
    const QVariantMap unknown{{"$class", "NoSuchModel"}, {"title", "Lost"}, {"identifier", "ID-2"}};
    const QVariantMap noIdentifier{{"$class", "TestModel"}, {"title", "No id"}};
    // Of the four entries only the TestModel with an identifier loads. The unknown class, the
    // entry lacking an identifier and the bare number 5 are skipped without stopping the entries
    // after them.
    const QVariantMap root{{"$class", "InstrumentModelArray"},
                           {"objects", QVariantList{unknown, good, noIdentifier, 5}}};
    const QVariantMap dictionary{
        {"instrumentData", PropertyList::serialize(root, PlistFormat::Binary)}};
    auto c = make(&dictionary);
    EXPECT_EQ(titles(*c), QStringList{"Kept"});

    // An empty dictionary, a string in place of bytes, and bytes that do not parse each give an
    // empty list rather than an exception.
    for (const QVariantMap& bad : {QVariantMap{}, QVariantMap{{"instrumentData", "text"}},
                                   QVariantMap{{"instrumentData", QByteArray("garbage")}}}) {
        EXPECT_EQ(make(&bad)->instrumentCount(), 0);
    }
}

// An archive of many entries this program cannot read (models of a later version, say) loads
// what it can and tells the rest in one line with their count, not one line an entry.
TEST_F(TracesTest, ManyUnreadableEntriesAreToldInOneLine) {
    // 5000 unknown entries, with the one readable entry placed right after the 101st of them.
    constexpr int kUnknown = 5000;
    QVariantList objects;
    for (int i = 0; i < kUnknown; ++i) {
        objects.append(QVariantMap{{"$class", "NoSuchModel"}, {"title", "Lost"}});
        if (i == 100)
            objects.append(
                QVariantMap{{"$class", "TestModel"}, {"title", "Kept"}, {"identifier", "ID-1"}});
    }
    const QVariantMap dictionary{
        {"instrumentData", PropertyList::serialize(QVariantMap{{"$class", "InstrumentModelArray"},
                                                               {"objects", objects}},
                                                   PlistFormat::Binary)}};
    koru::test::LogCapture log;
    auto c = make(&dictionary);
    EXPECT_EQ(titles(*c), QStringList{"Kept"});
    // The single summary counts all 5000 and names the first at index 0; the second check shows
    // that no other line mentions archived models.
    EXPECT_EQ(log.count("skipping 5000 archived models, the first model 0: unknown class "
                        "\"NoSuchModel\""),
              1);
    EXPECT_EQ(log.count("archived model"), 1);
}

TEST_F(TracesTest, TableShowsTitleIconAndShowFlag) {
    auto c = make();
    fill(*c, {"A"});
    auto* table = c->instrumentsArrayController();
    // The show column starts checked. Unchecking it sets the model's "show" property to false,
    // editing the title renames the model, and header column 2 under UserRole gives the key
    // "title".
    const QModelIndex show = table->index(0, koru::framework::InstrumentsTableModel::ShowColumn);
    const QModelIndex title = table->index(0, koru::framework::InstrumentsTableModel::TitleColumn);
    EXPECT_EQ(table->data(title, Qt::DisplayRole).toString(), "A");
    EXPECT_EQ(table->data(show, Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_TRUE(table->setData(show, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(c->instruments()[0]->property("show").toBool());
    ASSERT_TRUE(table->setData(title, "Renamed", Qt::EditRole));
    EXPECT_EQ(c->instruments()[0]->title(), "Renamed");
    EXPECT_EQ(table->headerData(2, Qt::Horizontal, Qt::UserRole).toString(), "title");
}

TEST_F(TracesTest, ListEditsWaitForARunningCollection) {
    auto c = make();
    std::atomic<bool> locked{false};
    std::atomic<bool> adding{false};
    std::atomic<bool> sawEditWhileLocked{false};
    // The collector thread takes the collection lock and then waits until the main thread is about
    // to add. It then polls the count for up to 20000 turns while still holding the lock.
    std::thread collector([&] {
        const std::lock_guard lock(c->dataCollectionLock());
        locked = true;
        while (!adding)
            std::this_thread::yield();
        // An edit that did not wait for the lock would land in the meantime.
        for (int i = 0; i < 20000 && !sawEditWhileLocked; ++i) {
            sawEditWhileLocked = c->instrumentCount() != 0;
            std::this_thread::yield();
        }
    });
    // The main thread waits until the lock is held, so the add below always starts while the
    // collector owns it.
    while (!locked)
        std::this_thread::yield();
    adding = true;
    // addInstrument must block until the collector releases the lock; only then does the count
    // become 1.
    c->addInstrument(model("A"));
    collector.join();
    EXPECT_FALSE(sawEditWhileLocked.load());
    EXPECT_EQ(c->instrumentCount(), 1);
}

// A subclass that adds nothing, so its window has no instruments table.
class TracesWithoutTable : public KOMultipleTracesInstrumentController {
    Q_OBJECT
};

// Creating such a controller throws InternalInconsistencyException instead of returning a
// controller without a table.
TEST_F(TracesTest, WindowWithoutTableIsRefused) {
    EXPECT_THROW(KOInstrumentController::create<TracesWithoutTable>("bad", nullptr),
                 InternalInconsistencyException);
}

} // namespace

#include "KOMultipleTracesInstrumentController_test.moc"
