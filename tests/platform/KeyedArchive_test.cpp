/*
 * Tests a keyed archiver that turns Archivable objects into class-tagged dictionaries, stored as
 * binary property lists, and the unarchiver that rebuilds them. Each test class writes its fields
 * by key in encodeWithCoder and reads them back in a static decode function. The suite registers
 * those functions by class name once, and the unarchiver picks one by each dictionary's "$class"
 * value. Most error tests start from the sample's dictionary, spoil one value, and check that the
 * message names the key. The last tests cover malformed bytes, nesting depth, memory blow-ups and
 * registration from several threads at once.
 */
#include "platform/archive/KeyedArchive.h"

#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <QSize>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <new>
#include <thread>
#include <vector>

using koru::platform::Archivable;
using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

namespace {

// A leaf object of three keyed fields, used on its own, as TestShape's origin and as the entries
// of its points array.
struct TestPoint : Archivable {
    double x = 0;
    double y = 0;
    QString label;

    QString archiveClassName() const override { return "TestPoint"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeDouble("x", x);
        coder.encodeDouble("y", y);
        coder.encodeString("label", label);
    }
    // Registered under "TestPoint" in SetUpTestSuite. The second argument to decodeString is what
    // a missing "label" yields, as decodeInt's -1 does in MissingKeysGiveDefaultsWithoutError.
    static std::unique_ptr<Archivable> decode(KeyedUnarchiver& coder) {
        auto point = std::make_unique<TestPoint>();
        point->x = coder.decodeDouble("x");
        point->y = coder.decodeDouble("y");
        point->label = coder.decodeString("label", "unnamed");
        return point;
    }
};

// A recursive graph: it owns an optional origin point, an array of points and an optional child
// shape, so chains of any depth can be built for the nesting tests.
struct TestShape : Archivable {
    QString name;
    qint64 count = 0;
    bool closed = false;
    QByteArray blob;
    QVariantMap extra;
    std::unique_ptr<TestPoint> origin;
    std::vector<std::unique_ptr<TestPoint>> points;
    std::unique_ptr<TestShape> child;

    QString archiveClassName() const override { return "TestShape"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeString("name", name);
        coder.encodeInt("count", count);
        coder.encodeBool("closed", closed);
        coder.encodeData("blob", blob);
        coder.encodeValue("extra", extra);
        // A null origin writes no key at all; ArchiveIsClassTaggedDictionaries checks that the
        // child's dictionary has no "origin".
        coder.encodeObject("origin", origin.get());
        // encodeObjectArray takes non-owning base pointers, so a temporary list of them is built
        // while points keeps ownership.
        std::vector<const Archivable*> list;
        for (const auto& point : points)
            list.push_back(point.get());
        coder.encodeObjectArray("points", list);
        coder.encodeObject("child", child.get());
    }
    static std::unique_ptr<Archivable> decode(KeyedUnarchiver& coder) {
        auto shape = std::make_unique<TestShape>();
        shape->name = coder.decodeString("name");
        // A default of -1 tells a missing "count" apart from a stored zero.
        shape->count = coder.decodeInt("count", -1);
        shape->closed = coder.decodeBool("closed");
        shape->blob = coder.decodeData("blob");
        shape->extra = coder.decodeValue("extra").toMap();
        // Asking for a class makes an object of another class an error naming the key, as the
        // TestShape-in-"origin" case checks.
        shape->origin = coder.decodeObjectOfClass<TestPoint>("origin");
        // The array comes back as base-class owners. Each TestPoint is cast first and released
        // only after the cast succeeds, so its ownership moves to points and it is deleted once;
        // entries of any other class are dropped.
        for (auto& object : coder.decodeObjectArray("points")) {
            if (auto* point = dynamic_cast<TestPoint*>(object.get())) {
                object.release();
                shape->points.emplace_back(point);
            }
        }
        shape->child = coder.decodeObjectOfClass<TestShape>("child");
        return shape;
    }
};

std::unique_ptr<TestPoint> makePoint(double x, double y, const QString& label) {
    auto point = std::make_unique<TestPoint>();
    point->x = x;
    point->y = y;
    point->label = label;
    return point;
}

// Covers what a round trip could lose: a non-ASCII name, a count beyond 32 bits, data holding NUL
// and 0xff bytes, a map containing a list, a tiny double, and a child that has no origin and one
// point.
TestShape sampleShape() {
    TestShape shape;
    shape.name = "outer ünïcode";
    shape.count = -123456789012345;
    shape.closed = true;
    shape.blob = QByteArray("\0\1\2\xff", 4);
    shape.extra = {{"gain", 0.25}, {"tags", QVariantList{"a", "b"}}};
    shape.origin = makePoint(1.5, -2.5, "origin");
    shape.points.push_back(makePoint(0.1, 1e-30, "p0"));
    shape.points.push_back(makePoint(-3.5, 7, "p1"));
    shape.child = std::make_unique<TestShape>();
    shape.child->name = "inner";
    shape.child->count = 7;
    shape.child->points.push_back(makePoint(9, 9, "deep"));
    return shape;
}

// ASSERT_NE leaves only this helper on failure; the calling test goes on.
void expectSamePoint(const TestPoint* expected, const TestPoint* actual) {
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(expected->x, actual->x);
    EXPECT_EQ(expected->y, actual->y);
    EXPECT_EQ(expected->label, actual->label);
}

class KeyedArchiveTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests; decoding by "$class" fails until these names are
    // registered.
    static void SetUpTestSuite() {
        KeyedUnarchiver::registerClass("TestPoint", &TestPoint::decode);
        KeyedUnarchiver::registerClass("TestShape", &TestShape::decode);
    }

    // The archive dictionary of the sample, for tests that spoil one value in it.
    static QVariantMap sampleDictionary() {
        // The in-memory form, before any bytes are written, so a test can change one entry and
        // decode it directly.
        return KeyedArchiver::encodeToDictionary(sampleShape());
    }

    // Expects decoding to fail and returns the message for the caller to inspect.
    static QString decodeError(const QVariantMap& dictionary) {
        QString error;
        EXPECT_EQ(KeyedUnarchiver::decodeFromDictionary(dictionary, &error), nullptr);
        return error;
    }
};

TEST_F(KeyedArchiveTest, NestedObjectsArraysAndDataRoundTrip) {
    const TestShape original = sampleShape();
    QString error;
    const QByteArray data = KeyedArchiver::archivedData(original, &error);
    // "bplist00" is the binary property list header, so the archive is written in binary form.
    ASSERT_TRUE(data.startsWith("bplist00")) << error.toStdString();

    auto decoded = KeyedUnarchiver::unarchive(data, &error);
    ASSERT_NE(decoded, nullptr) << error.toStdString();
    auto* shape = dynamic_cast<TestShape*>(decoded.get());
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->name, original.name);
    EXPECT_EQ(shape->count, original.count);
    EXPECT_TRUE(shape->closed);
    EXPECT_EQ(shape->blob, original.blob);
    EXPECT_EQ(shape->extra.value("gain").toDouble(), 0.25);
    EXPECT_EQ(shape->extra.value("tags").toStringList(), (QStringList{"a", "b"}));
    expectSamePoint(original.origin.get(), shape->origin.get());
    ASSERT_EQ(shape->points.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        expectSamePoint(original.points[i].get(), shape->points[i].get());
    ASSERT_NE(shape->child, nullptr);
    EXPECT_EQ(shape->child->name, "inner");
    EXPECT_EQ(shape->child->count, 7);
    // Decoding an absent key for an object gives nullptr without raising an error.
    EXPECT_EQ(shape->child->origin, nullptr) << "a null object is stored as nothing";
    ASSERT_EQ(shape->child->points.size(), 1u);
    expectSamePoint(original.child->points[0].get(), shape->child->points[0].get());
    EXPECT_EQ(shape->child->child, nullptr);
}

// Nested objects appear as nested dictionaries, each carrying its own "$class", not as references
// to other objects.
TEST_F(KeyedArchiveTest, ArchiveIsClassTaggedDictionaries) {
    const auto read = PropertyList::parse(KeyedArchiver::archivedData(sampleShape()));
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    const QVariantMap root = read.value.toMap();
    EXPECT_EQ(root.value("$class").toString(), "TestShape");
    EXPECT_EQ(root.value("origin").toMap().value("$class").toString(), "TestPoint");
    EXPECT_EQ(root.value("points").toList().value(1).toMap().value("label").toString(), "p1");
    EXPECT_FALSE(root.value("child").toMap().contains("origin"));
}

TEST_F(KeyedArchiveTest, MissingKeysGiveDefaultsWithoutError) {
    QString error;
    // A dictionary with only "$class": every decode call finds its key missing and returns its
    // default.
    auto object =
        KeyedUnarchiver::decodeFromDictionary(QVariantMap{{"$class", "TestShape"}}, &error);
    ASSERT_NE(object, nullptr) << error.toStdString();
    auto* shape = dynamic_cast<TestShape*>(object.get());
    EXPECT_EQ(shape->count, -1);
    EXPECT_EQ(shape->origin, nullptr);
    EXPECT_TRUE(shape->points.empty());
}

TEST_F(KeyedArchiveTest, UnknownClassIsAnErrorAtAnyDepth) {
    EXPECT_TRUE(decodeError({{"$class", "NoSuchClass"}}).contains("NoSuchClass"));
    // A dictionary with no "$class" at all is rejected with a message mentioning "class".
    EXPECT_TRUE(decodeError({{"x", 1}}).contains("class"));

    QVariantMap nested = sampleDictionary();
    QVariantMap child = nested["child"].toMap();
    child["$class"] = "Vanished";
    nested["child"] = child;
    const QString error = decodeError(nested);
    EXPECT_TRUE(error.contains("Vanished")) << error.toStdString();
    // The error for a nested object names the key that leads to it, here "child".
    EXPECT_TRUE(error.contains("child")) << error.toStdString();
}

TEST_F(KeyedArchiveTest, WrongTypesAreErrorsNamingTheKey) {
    struct Case {
        const char* key;
        QVariant value;
    };
    // Each case spoils one key in a fresh sample. No coercion is made: an int is not a bool, 1.5
    // is not an integer, and the largest quint64 does not fit qint64.
    const Case cases[] = {
        {"name", 5},
        {"count", "twelve"},
        {"count", 1.5},
        {"count", QVariant::fromValue(std::numeric_limits<quint64>::max())},
        {"closed", 1},
        {"blob", "not data"},
        {"origin", "not an object"},
        {"origin", QVariantMap{{"$class", "TestShape"}}}, // an object of another class
        {"points", 3},
        {"points", QVariantList{QVariantMap{{"$class", "TestPoint"}}, 4}},
    };
    for (const Case& c : cases) {
        QVariantMap dictionary = sampleDictionary();
        dictionary[c.key] = c.value;
        const QString error = decodeError(dictionary);
        EXPECT_TRUE(error.contains(c.key)) << c.key << ": " << error.toStdString();
    }
    // An error inside a nested object quotes that object's own key, here "x" in the origin point.
    QVariantMap point = sampleDictionary()["origin"].toMap();
    point["x"] = "far";
    QVariantMap dictionary = sampleDictionary();
    dictionary["origin"] = point;
    EXPECT_TRUE(decodeError(dictionary).contains("\"x\""));
}

TEST_F(KeyedArchiveTest, BadEntryInArrayIsSkippedAndReported) {
    // An unarchiver built straight over a dictionary. Of the four entries, the unknown class at
    // index 1 and the string at index 2 are skipped, so two objects remain.
    KeyedUnarchiver coder(
        QVariantMap{{"points", QVariantList{QVariantMap{{"$class", "TestPoint"}, {"x", 1.0}},
                                            QVariantMap{{"$class", "Unknown"}}, "text",
                                            QVariantMap{{"$class", "TestPoint"}, {"x", 3.0}}}}});
    const auto objects = coder.decodeObjectArray("points");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(dynamic_cast<TestPoint*>(objects[1].get())->x, 3.0);
    EXPECT_TRUE(coder.hasError());
    // The index in the error is the entry's place in the stored list, not in the decoded result.
    EXPECT_TRUE(coder.error().contains("\"points\"[1]")) << coder.error().toStdString();
}

TEST_F(KeyedArchiveTest, MalformedArchivesAreErrors) {
    const QByteArray good = KeyedArchiver::archivedData(sampleShape());
    // Empty input, a truncated archive, bytes that are no property list at all, and a valid
    // property list whose root is an array rather than a dictionary.
    const QByteArray cases[] = {
        QByteArray(),
        good.left(good.size() / 2),
        QByteArray("garbage bytes"),
        PropertyList::serialize(QVariantList{1, 2}, PlistFormat::Binary),
    };
    for (const QByteArray& bytes : cases) {
        QString error;
        EXPECT_EQ(KeyedUnarchiver::unarchive(bytes, &error), nullptr);
        EXPECT_FALSE(error.isEmpty());
    }
}

// QSize has no property-list form, so the value under "bad" cannot be stored.
struct Unstorable : Archivable {
    QString archiveClassName() const override { return "Unstorable"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeValue("bad", QVariant::fromValue(QSize(1, 2)));
    }
};

TEST_F(KeyedArchiveTest, UnstorableValueGivesNoArchive) {
    QString error;
    // A single unstorable value makes archivedData return nothing at all, with an error naming the
    // key.
    EXPECT_TRUE(KeyedArchiver::archivedData(Unstorable(), &error).isEmpty());
    EXPECT_TRUE(error.contains("bad")) << error.toStdString();
}

// Classes registered from several threads while others unarchive: nothing lost, nothing torn.
TEST_F(KeyedArchiveTest, RegistryIsSafeAcrossThreads) {
    const QByteArray data = KeyedArchiver::archivedData(sampleShape());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads each register 200 unique names and decode each one immediately, while also
    // unarchiving the shared bytes; any failure is counted atomically.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &data, &failures] {
            for (int i = 0; i < 200; ++i) {
                const QString name = QStringLiteral("Dynamic%1_%2").arg(t).arg(i);
                KeyedUnarchiver::registerClass(name, &TestPoint::decode);
                if (!KeyedUnarchiver::decodeFromDictionary({{"$class", name}}))
                    ++failures;
                if (!KeyedUnarchiver::unarchive(data))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

namespace {

// Builds `shapes` shapes linked through child; only the innermost one gets a name, so the test can
// tell that the chain reached its end.
TestShape chainOf(int shapes) {
    TestShape root;
    TestShape* last = &root;
    for (int i = 1; i < shapes; ++i) {
        last->child = std::make_unique<TestShape>();
        last = last->child.get();
    }
    last->name = "innermost";
    return root;
}

} // namespace

// A graph as deep as a property list may be decodes (each shape is one level, and the innermost
// one's empty array and dictionary take the last); deeper is an error, whether it comes from
// archive bytes or from a dictionary already in memory.
TEST_F(KeyedArchiveTest, ObjectsNestedPastTheLimitAreAnError) {
    // limit - 1 shapes must decode; limit + 1 and 2 * limit must fail, both from archive bytes and
    // from a dictionary in memory.
    const int limit = PropertyList::kMaxDepth;
    {
        QString error;
        const auto object =
            KeyedUnarchiver::unarchive(KeyedArchiver::archivedData(chainOf(limit - 1)), &error);
        ASSERT_NE(object, nullptr) << error.toStdString();
        const auto* shape = dynamic_cast<const TestShape*>(object.get());
        // The root counts as 1 and each child adds 1, so depth equals the number of shapes in the
        // chain.
        int depth = 1;
        for (; shape->child; shape = shape->child.get())
            ++depth;
        EXPECT_EQ(depth, limit - 1);
        EXPECT_EQ(shape->name, "innermost");
    }
    for (const int shapes : {limit + 1, 2 * limit}) {
        QString error;
        EXPECT_EQ(KeyedUnarchiver::unarchive(KeyedArchiver::archivedData(chainOf(shapes)), &error),
                  nullptr);
        EXPECT_TRUE(error.contains("nested")) << error.toStdString();
        EXPECT_TRUE(
            decodeError(KeyedArchiver::encodeToDictionary(chainOf(shapes))).contains("nested"));
    }
}

// An archive whose objects are shared so often that it would expand to a terabyte is refused
// while it is read; an object whose building runs out of memory (here one that sizes a buffer
// by what the archive says) is an error of its archive, at any depth, not an end of the program.
TEST_F(KeyedArchiveTest, ArchivesThatCannotBeHeldInMemoryAreErrors) {
    QString error;
    // The property list comes from the test support code and is refused while it is being read,
    // before it is expanded.
    EXPECT_EQ(KeyedUnarchiver::unarchive(koru::test::expandingBinaryPlist(), &error), nullptr);
    EXPECT_TRUE(error.contains("shared so often")) << error.toStdString();

    // Registered inside the test. Any count above 2^40 throws bad_alloc; otherwise the decoder
    // returns no object.
    KeyedUnarchiver::registerClass("TestBuffer", [](KeyedUnarchiver& coder) {
        // What a reserve of that many samples ends in, without asking the allocator for it (a
        // sanitizer's allocator aborts on such a request rather than throw).
        if (coder.decodeInt("count") > std::int64_t(1) << 40)
            throw std::bad_alloc();
        return std::unique_ptr<Archivable>();
    });
    // max / 16 is far above 2^40, so decoding this dictionary always throws.
    const QVariantMap buffer{{"$class", "TestBuffer"},
                             {"count", std::numeric_limits<qint64>::max() / 16}};
    // The same buffer at the root and nested under "child": both times the unarchiver must turn
    // the throw into an error naming the class.
    for (const QVariantMap& root :
         {buffer, QVariantMap{{"$class", "TestShape"}, {"name", "outer"}, {"child", buffer}}}) {
        QString why;
        EXPECT_EQ(KeyedUnarchiver::decodeFromDictionary(root, &why), nullptr);
        EXPECT_TRUE(why.contains("TestBuffer: not enough memory")) << why.toStdString();
    }
}
