#include "platform/plist/PropertyList.h"

#include "platform/files/RegularFile.h"
#include "platform/plist/VariantTypes.h"

#include <QFileInfo>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace koru::platform {

namespace {

// libplist formats reals with printf and reads them with atof, both of which follow the numeric
// locale; a decimal-comma locale would turn "0.5" into 0. Switching this thread alone to "C"
// leaves every other thread's locale alone.
class CLocaleScope {
public:
    CLocaleScope() : m_previous(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(m_previous); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t cLocale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        return c;
    }
    locale_t m_previous;
};

struct PlistDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr qint64 referenceDateMSecs = 978307200000LL;

QString place(const QString& where) {
    return where.isEmpty() ? QStringLiteral("/") : where;
}

// plist_new_uint() always makes a signed 64-bit integer; only the XML reader marks a value as
// unsigned 64-bit, so values above the signed range are made by parsing them.
plist_t newUnsignedNode(quint64 value) {
    const QByteArray xml =
        "<plist version=\"1.0\"><integer>" + QByteArray::number(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

// A value above the signed range is either unsigned or a negative number; a fresh signed node
// with the same bits compares equal only in the second case.
QVariant integerValue(plist_t node) {
    uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    if (bits <= static_cast<uint64_t>(std::numeric_limits<qint64>::max()))
        return QVariant::fromValue(static_cast<qint64>(bits));
    const PlistPtr signedNode(plist_new_uint(bits));
    if (plist_compare_node_value(signedNode.get(), node))
        return QVariant::fromValue(static_cast<qint64>(bits));
    return QVariant::fromValue(static_cast<quint64>(bits));
}

// The library keeps a date as seconds and a fraction of unsigned microseconds, losing the sign
// of the fraction when the seconds are zero; comparing with a positive date settles it.
QVariant dateValue(plist_t node) {
    int32_t seconds = 0;
    int32_t micros = 0;
    plist_get_date_val(node, &seconds, &micros);
    bool negative = seconds < 0;
    if (seconds == 0 && micros != 0) {
        const PlistPtr positive(plist_new_date(0, micros));
        negative = !plist_compare_node_value(positive.get(), node);
    }
    const qint64 magnitudeMicros = std::abs(static_cast<qint64>(micros));
    const qint64 totalMicros =
        qint64(seconds) * 1000000 + (negative ? -magnitudeMicros : magnitudeMicros);
    const auto msecs = std::llround(static_cast<double>(totalMicros) / 1000.0);
    return QDateTime::fromMSecsSinceEpoch(referenceDateMSecs + msecs, QTimeZone::utc());
}

// What a value costs once read (see PropertyList::kMinExpandedBytes): a node in the library and a
// QVariant in the tree; text is held as UTF-8 by the library and UTF-16 by the tree, data twice.
constexpr quint64 kValueCost = 64;
constexpr quint64 kTextCostPerByte = 3;
constexpr quint64 kDataCostPerByte = 2;

QString tooLarge(quint64 limit) {
    return QStringLiteral("its objects are shared so often that it would take more than %1 MB "
                          "once read")
        .arg(limit >> 20);
}

QString outOfMemory() {
    return QStringLiteral("not enough memory to read it");
}

QString stoppedText() {
    return QStringLiteral("the read was stopped before the end");
}

// The caller's stop predicate, asked once every so many steps of the read (a value built, an XML
// token, an object walked): often enough that a stop is heard within milliseconds, rarely enough
// to cost nothing. Once it has said stop, it says so for good.
class StopCheck {
public:
    explicit StopCheck(const PlistReadStop& stop) : m_stop(stop) {}

    bool step() {
        if (m_stopped)
            return true;
        if (!m_stop || ++m_steps % kStepsBetweenAsks != 0)
            return false;
        return now();
    }
    bool now() {
        if (!m_stopped && m_stop && m_stop())
            m_stopped = true;
        return m_stopped;
    }
    bool stopped() const { return m_stopped; }

private:
    static constexpr quint64 kStepsBetweenAsks = 4096;
    const PlistReadStop& m_stop;
    quint64 m_steps = 0;
    bool m_stopped = false;
};

QString tooDeep() {
    return QStringLiteral("arrays and dictionaries nested more than %1 levels deep")
        .arg(PropertyList::kMaxDepth);
}

class TreeBuilder {
public:
    explicit TreeBuilder(PlistFormat format) : m_format(format) {}

    PlistPtr build(const QVariant& value) { return PlistPtr(node(value, QString())); }
    const QString& error() const { return m_error; }

private:
    plist_t fail(const QString& where, const QString& what) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("cannot store value at %1: %2").arg(place(where), what);
        return nullptr;
    }

    plist_t node(const QVariant& value, const QString& where) {
        switch (value.typeId()) {
        case QMetaType::QVariantMap:
            return dictionary(value.toMap(), where);
        case QMetaType::QVariantHash: {
            const QVariantHash hash = value.toHash();
            QVariantMap map;
            for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
                map.insert(it.key(), it.value());
            return dictionary(map, where);
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return array(value.toList(), where);
        case QMetaType::QString:
            return string(value.toString(), where);
        case QMetaType::Bool:
            return plist_new_bool(value.toBool() ? 1 : 0);
        case QMetaType::Float:
        case QMetaType::Double:
            return plist_new_real(value.toDouble());
        case QMetaType::QByteArray: {
            const QByteArray data = value.toByteArray();
            return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
        }
        case QMetaType::QDateTime:
            return date(value.toDateTime(), where);
        default:
            break;
        }
        if (isUnsignedIntegerType(value.typeId()))
            return unsignedInteger(value.toULongLong());
        if (isIntegerType(value.typeId()))
            return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
        const char* typeName = value.typeName();
        return fail(where, QStringLiteral("unsupported type %1")
                               .arg(typeName ? QString::fromLatin1(typeName)
                                             : QStringLiteral("(invalid)")));
    }

    plist_t dictionary(const QVariantMap& map, const QString& where) {
        PlistPtr dict(plist_new_dict());
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (it.key().contains(QChar(0)))
                return fail(where, QStringLiteral("a key contains a NUL character"));
            plist_t child = node(it.value(), where + QLatin1Char('/') + it.key());
            if (!child)
                return nullptr;
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child);
        }
        return dict.release();
    }

    plist_t array(const QVariantList& list, const QString& where) {
        PlistPtr array(plist_new_array());
        for (qsizetype i = 0; i < list.size(); ++i) {
            plist_t child = node(list.at(i), where + QLatin1Char('/') + QString::number(i));
            if (!child)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }

    plist_t string(const QString& text, const QString& where) {
        if (text.contains(QChar(0)))
            return fail(where, QStringLiteral("the string contains a NUL character"));
        return plist_new_string(text.toUtf8().constData());
    }

    plist_t unsignedInteger(quint64 value) {
        if (value <= static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return plist_new_uint(value);
        return newUnsignedNode(value);
    }

    plist_t date(const QDateTime& dateTime, const QString& where) {
        if (!dateTime.isValid())
            return fail(where, QStringLiteral("invalid date"));
        qint64 msecs = dateTime.toMSecsSinceEpoch() - referenceDateMSecs;
        // The XML form has whole seconds; dropping the fraction here rounds down in time
        // (the library would round towards 2001 instead).
        if (m_format == PlistFormat::Xml)
            msecs = msecs >= 0 ? msecs / 1000 * 1000 : -((-msecs + 999) / 1000) * 1000;
        const qint64 seconds = msecs / 1000;
        if (seconds < std::numeric_limits<int32_t>::min() ||
            seconds > std::numeric_limits<int32_t>::max())
            return fail(where, QStringLiteral("date %1 is out of range")
                                   .arg(dateTime.toUTC().toString(Qt::ISODate)));
        const auto micros = static_cast<int32_t>((msecs % 1000) * 1000);
        return plist_new_date(static_cast<int32_t>(seconds), micros);
    }

    PlistFormat m_format;
    QString m_error;
};

// Where a value lies in the tree, told only when a fault needs it: spelling every value's place
// out as it is read would cost more than reading it.
struct Place {
    const Place* parent = nullptr;
    const QString* key = nullptr; // in a dictionary
    qsizetype index = -1;         // in an array

    QString text() const {
        if (!parent)
            return {};
        return parent->text() + QLatin1Char('/') + (key ? *key : QString::number(index));
    }
};

class TreeReader {
public:
    TreeReader(quint64 maxBytes, StopCheck& stop) : m_maxBytes(maxBytes), m_stop(stop) {}
    QVariant read(plist_t root) { return value(root, Place{}, 0); }
    const QString& error() const { return m_error; }

private:
    QVariant fail(const Place& where, const QString& what) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("unreadable value at %1: %2").arg(place(where.text()), what);
        return {};
    }

    // Counts what a value takes; false (and the error set) once the tree would grow past the
    // bound. The library has built its tree by now, so this is the second guard: the first is the
    // walk of a binary file before the library sees it.
    bool spend(quint64 bytes, const Place& where) {
        m_bytes += bytes;
        if (m_bytes <= m_maxBytes)
            return true;
        fail(where, tooLarge(m_maxBytes));
        return false;
    }

    // `depth`: the arrays and dictionaries around `node`.
    QVariant value(plist_t node, const Place& where, int depth) {
        if (!spend(kValueCost, where))
            return {};
        if (m_stop.step()) {
            if (m_error.isEmpty())
                m_error = stoppedText();
            return {};
        }
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return QVariant(flag != 0);
        }
        case PLIST_UINT:
            return integerValue(node);
        case PLIST_REAL: {
            double real = 0.0;
            plist_get_real_val(node, &real);
            return QVariant(real);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (!spend(kTextCostPerByte * length, where))
                return {};
            return QVariant(QString::fromUtf8(text, static_cast<qsizetype>(length)));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            if (!spend(kDataCostPerByte * length, where))
                return {};
            return QVariant(QByteArray(data, static_cast<qsizetype>(length)));
        }
        case PLIST_DATE:
            return dateValue(node);
        case PLIST_ARRAY:
        case PLIST_DICT:
            if (depth >= PropertyList::kMaxDepth)
                return fail(where, tooDeep());
            return plist_get_node_type(node) == PLIST_ARRAY ? array(node, where, depth + 1)
                                                            : dictionary(node, where, depth + 1);
        case PLIST_UID: {
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return QVariantMap{{QStringLiteral("CF$UID"), QVariant::fromValue(qint64(uid))}};
        }
        default:
            return fail(where, QStringLiteral("unknown node type"));
        }
    }

    // Walked with the library's iterator, which steps from one element to the next: asking for
    // the element by its index walks the list from its start each time in arrays the binary
    // reader built, and a long array took the square of its length.
    QVariant array(plist_t node, const Place& where, int depth) {
        QVariantList list;
        list.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        const struct FreeIter {
            plist_array_iter iter;
            ~FreeIter() { std::free(iter); }
        } freeIter{iter};
        for (qsizetype i = 0; iter; ++i) {
            plist_t child = nullptr;
            plist_array_next_item(node, iter, &child);
            if (!child)
                break;
            list.append(value(child, Place{&where, nullptr, i}, depth));
            if (!m_error.isEmpty())
                return {};
        }
        return list;
    }

    QVariant dictionary(plist_t node, const Place& where, int depth) {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        while (iter) {
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, iter, &key, &child);
            if (!child) {
                std::free(key);
                break;
            }
            const QString name = QString::fromUtf8(key);
            std::free(key);
            if (!spend(kTextCostPerByte * quint64(name.size()), where))
                break;
            map.insert(name, value(child, Place{&where, &name, -1}, depth));
            if (!m_error.isEmpty())
                break;
        }
        std::free(iter);
        if (!m_error.isEmpty())
            return {};
        return map;
    }

    quint64 m_maxBytes;
    StopCheck& m_stop;
    quint64 m_bytes = 0;
    QString m_error;
};

bool looksLikeXml(const QByteArray& bytes) {
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && QChar::isSpace(static_cast<unsigned char>(bytes.at(i))))
        ++i;
    return i < bytes.size() && bytes.at(i) == '<';
}

// libplist's XML reader is lenient with broken documents; a strict well-formedness check first
// gives a clear message with the place of the fault.
QString xmlFault(const QByteArray& bytes, StopCheck& stop) {
    // Fed a piece at a time: handed the whole file at once the reader decodes all of it before
    // its first token (a damaged 1 GB store cost 20 s and 4 GB before its fault on line 6 was
    // found); in pieces it stops at the fault.
    constexpr qsizetype kPiece = qsizetype(1) << 20;
    QXmlStreamReader reader;
    qsizetype fed = 0;
    const auto feed = [&] {
        const qsizetype piece = std::min(kPiece, bytes.size() - fed);
        reader.addData(QByteArray::fromRawData(bytes.constData() + fed, piece));
        fed += piece;
    };
    feed();
    QString rootName;
    int depth = 0;
    while (true) {
        if (stop.step())
            return stoppedText();
        if (reader.atEnd()) {
            if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError ||
                fed == bytes.size())
                break;
            feed();
        }
        reader.readNext();
        if (reader.isStartElement()) {
            if (rootName.isEmpty())
                rootName = reader.name().toString();
            // The plist element and a value's own element come on top of the containers. The
            // library below reads and frees recursively, so this is checked before it sees them.
            if (++depth > PropertyList::kMaxDepth + 2)
                return tooDeep();
        } else if (reader.isEndElement()) {
            --depth;
        }
    }
    if (reader.hasError())
        return QStringLiteral("malformed XML property list: %1 (line %2, column %3)")
            .arg(reader.errorString())
            .arg(reader.lineNumber())
            .arg(reader.columnNumber());
    if (rootName != QLatin1String("plist"))
        return QStringLiteral("XML document is not a property list (root element \"%1\")")
            .arg(rootName);
    return {};
}

PlistReadResult convert(plist_t root, const QString& whenNull, quint64 maxBytes, StopCheck& stop) {
    if (!root)
        return {QVariant(), whenNull};
    const PlistPtr owner(root);
    if (stop.now())
        return {QVariant(), stoppedText()};
    TreeReader reader(maxBytes, stop);
    QVariant value = reader.read(root);
    if (!reader.error().isEmpty())
        return {QVariant(), reader.error()};
    return {value, QString()};
}

quint64 bigEndian(const unsigned char* at, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | at[i];
    return value;
}

// Whether the 32-byte trailer of a binary property list of `size` bytes describes its objects
// and an offset table inside the file.
bool trailerFits(const unsigned char* trailer, quint64 size) {
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 count = bigEndian(trailer + 8, 8);
    const quint64 top = bigEndian(trailer + 16, 8);
    const quint64 tableAt = bigEndian(trailer + 24, 8);
    return offsetSize >= 1 && offsetSize <= 8 && refSize >= 1 && refSize <= 8 && count != 0 &&
           top < count && tableAt < size - 32 &&
           (size - 32 - tableAt) / quint64(offsetSize) >= count;
}

// Walks the object graph of a binary property list without recursion before the library parses
// it: the library parses (and frees) recursively, so a file nested far enough would overflow the
// stack inside it, and it copies shared objects, so a small file could expand without end.
// Answers a fault for a graph deeper than the limit or too large once expanded (more values, or
// more bytes than `maxBytes` as the tree reader counts them), or for a table this walk cannot
// follow; cycles are left to the library, which refuses them. `content` gets what the objects
// take counted once each, `expanded` what the tree takes once every shared use is a copy.
QString binaryDepthFault(const QByteArray& bytes, quint64 maxBytes, quint64* content,
                         quint64* expandedTotal, StopCheck& stop) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<quint64>(bytes.size());
    const QString malformed = QStringLiteral("truncated or malformed binary property list");
    if (size < 8 + 32 || !trailerFits(data + size - 32, size))
        return malformed;
    const unsigned char* trailer = data + size - 32;
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 count = bigEndian(trailer + 8, 8);
    const quint64 top = bigEndian(trailer + 16, 8);
    const quint64 tableAt = bigEndian(trailer + 24, 8);

    const auto offsetOf = [&](quint64 object) {
        return bigEndian(data + tableAt + object * quint64(offsetSize), offsetSize);
    };
    // A container's children: where its references start and how many there are; for any other
    // object, what it costs once read.
    struct Children {
        quint64 at = 0;
        quint64 count = 0;
        bool container = false;
        bool ok = true;
        quint64 bytes = kValueCost;
    };
    const auto childrenOf = [&](quint64 object) {
        Children children;
        const quint64 at = offsetOf(object);
        if (at >= tableAt)
            return Children{0, 0, false, false};
        const int type = data[at] >> 4;
        const bool text = type == 0x5 || type == 0x6;
        if (type != 0xA && type != 0xC && type != 0xD && type != 0x4 && !text)
            return children;
        children.container = !text && type != 0x4;
        quint64 n = data[at] & 0x0F;
        quint64 refs = at + 1;
        if (n == 0x0F) {
            if (refs >= tableAt || (data[refs] >> 4) != 0x1 || (data[refs] & 0x0F) > 3)
                return Children{0, 0, false, false};
            const int width = 1 << (data[refs] & 0x0F);
            if (refs + 1 + quint64(width) > tableAt)
                return Children{0, 0, false, false};
            n = bigEndian(data + refs + 1, width);
            refs += 1 + quint64(width);
        }
        if (!children.container) {
            // Data, or text in ASCII (a byte a character) or UTF-16 (up to three bytes of UTF-8
            // a unit); a length past the end is left to the library, which refuses it.
            const quint64 length = std::min<quint64>(n, tableAt);
            children.bytes += type == 0x4   ? kDataCostPerByte * length
                              : type == 0x5 ? kTextCostPerByte * length
                                            : (kTextCostPerByte + 2) * length;
            return children;
        }
        if (type == 0xD)
            n *= 2; // keys, then values
        if (n > (tableAt - refs) / quint64(refSize))
            return Children{0, 0, false, false};
        children.at = refs;
        children.count = n;
        return children;
    };

    // The library copies an object wherever it is referenced: a few hundred bytes that refer to
    // each level twice would become billions of values. Without shared containers a file holds
    // no more values than bytes, so a generous multiple of its size is the ceiling.
    const quint64 maxValues = std::min<quint64>(4 * size + 1000000, 0xFFFFFFFEu);
    // Per object: 0 not seen yet, kOpen while on the path, else 1 + the containers at and below
    // it once finished; the values it expands to, and the bytes they take.
    constexpr quint16 kOpen = 0xFFFF;
    std::vector<quint16> mark(count, 0);
    std::vector<quint32> values(count, 0);
    std::vector<quint64> expandedBytes(count, 0);
    struct Frame {
        quint64 object;
        Children children;
        quint64 next = 0;
        int height = 1;
        quint64 values = 1;
        quint64 bytes = kValueCost;
    };
    std::vector<Frame> path;
    const Children rootChildren = childrenOf(top);
    if (!rootChildren.ok)
        return malformed;
    *content = rootChildren.bytes;
    *expandedTotal = rootChildren.bytes;
    if (!rootChildren.container)
        return {};
    mark[top] = kOpen;
    path.push_back({top, rootChildren});
    while (!path.empty()) {
        if (stop.step())
            return stoppedText();
        Frame& frame = path.back();
        if (frame.values > maxValues)
            return QStringLiteral("its objects are shared so often that it would expand to more "
                                  "than %1 values")
                .arg(maxValues);
        if (frame.bytes > maxBytes)
            return tooLarge(maxBytes);
        if (frame.next == frame.children.count) {
            const int finished = frame.height;
            const quint64 expanded = frame.values;
            const quint64 taken = frame.bytes;
            mark[frame.object] = quint16(finished + 1);
            values[frame.object] = quint32(expanded);
            expandedBytes[frame.object] = taken;
            if (frame.object == top)
                *expandedTotal = taken;
            path.pop_back();
            if (!path.empty()) {
                path.back().height = std::max(path.back().height, finished + 1);
                path.back().values += expanded;
                path.back().bytes += taken;
            }
            continue;
        }
        const quint64 child =
            bigEndian(data + frame.children.at + frame.next * quint64(refSize), refSize);
        ++frame.next;
        if (child >= count)
            return malformed;
        if (mark[child] == kOpen)
            continue; // a cycle
        if (mark[child] != 0) {
            const int below = mark[child] - 1;
            if (int(path.size()) + below > PropertyList::kMaxDepth)
                return tooDeep();
            frame.height = std::max(frame.height, below + 1);
            frame.values += values[child];
            frame.bytes += expandedBytes[child];
            continue;
        }
        const Children children = childrenOf(child);
        if (!children.ok)
            return malformed;
        *content += children.bytes;
        if (!children.container) {
            mark[child] = 1;
            values[child] = 1;
            expandedBytes[child] = children.bytes;
            frame.values += 1;
            frame.bytes += children.bytes;
            continue;
        }
        if (int(path.size()) >= PropertyList::kMaxDepth)
            return tooDeep();
        mark[child] = kOpen;
        path.push_back({child, children});
    }
    return {};
}

PlistReadResult parseBinary(const QByteArray& bytes, StopCheck& stop) {
    if (!bytes.startsWith("bplist00"))
        return {QVariant(), QStringLiteral("unsupported binary property-list version \"%1\"")
                                .arg(QString::fromLatin1(bytes.left(8)))};
    quint64 content = 0;
    quint64 expanded = 0;
    if (const QString fault =
            binaryDepthFault(bytes, quint64(PropertyList::maxExpandedBytes(bytes.size())), &content,
                             &expanded, stop);
        !fault.isEmpty())
        return {QVariant(), fault};
    // The room to expand is earned by what the objects hold, not by the file's size: a file
    // padded with zeros (a sparse one costs no disk) holds no more than its objects.
    const auto maxBytes = quint64(PropertyList::maxExpandedBytes(qint64(content)));
    if (expanded > maxBytes)
        return {QVariant(), tooLarge(maxBytes)};
    plist_t root = nullptr;
    {
        const CLocaleScope locale;
        plist_from_bin(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    }
    return convert(root, QStringLiteral("truncated or malformed binary property list"), maxBytes,
                   stop);
}

// Whether the last 32 bytes of a binary property list describe an offset table inside the file.
bool binaryTrailerFits(int fd, qint64 size) {
    unsigned char trailer[32];
    return size >= qint64(8 + sizeof trailer) &&
           ::pread(fd, trailer, sizeof trailer, off_t(size - qint64(sizeof trailer))) ==
               ssize_t(sizeof trailer) &&
           trailerFits(trailer, quint64(size));
}

// What the first bytes of a file, and for a binary one its trailer, already rule out, so that a
// large file that is no property list (zeros where a crash or a sparse copy left no data) is not
// read whole to find it out. Empty when the file may be one; the full read says the rest.
QString refusedByItsEnds(const QString& path, qint64 maxFileBytes) {
    const int fd = openRegularFile(path, nullptr);
    if (fd < 0)
        return {};
    struct stat status {};
    QString refused;
    char head[4096];
    // A file over the bound is refused by its size, as the full read says.
    const ssize_t got = ::fstat(fd, &status) == 0 && status.st_size <= maxFileBytes
                            ? ::pread(fd, head, sizeof head, 0)
                            : -1;
    if (got > 0) {
        const QByteArray start = QByteArray::fromRawData(head, qsizetype(got));
        bool blank = true;
        for (const char c : start)
            blank = blank && QChar::isSpace(static_cast<unsigned char>(c));
        if (start.startsWith("bplist")) {
            if (start.startsWith("bplist00") && !binaryTrailerFits(fd, status.st_size))
                refused = QStringLiteral("truncated or malformed binary property list");
        } else if (!looksLikeXml(start) && !(blank && got == ssize_t(sizeof head))) {
            refused = QStringLiteral("not a property list (neither XML nor binary)");
        } else if (const qint64 hole = firstHoleOf(fd); hole < qint64(status.st_size)) {
            // Text has no zeros: a hole (of a sparse copy, or where a crash left no data) is
            // damage, found without reading up to it.
            refused = QStringLiteral("malformed XML property list: no data from byte %1 on (the "
                                     "file has a hole there)")
                          .arg(hole);
        }
    }
    ::close(fd);
    return refused;
}

PlistReadResult parseXml(const QByteArray& bytes, StopCheck& stop) {
    if (const QString fault = xmlFault(bytes, stop); !fault.isEmpty())
        return {QVariant(), fault};
    // libplist does not expect a byte-order mark.
    const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    plist_t root = nullptr;
    {
        const CLocaleScope locale;
        plist_from_xml(bytes.constData() + skip, static_cast<uint32_t>(bytes.size() - skip), &root);
    }
    return convert(root, QStringLiteral("malformed XML property list (no readable value)"),
                   quint64(PropertyList::maxExpandedBytes(bytes.size())), stop);
}

PlistReadResult parseBytes(const QByteArray& bytes, StopCheck& stop) {
    if (stop.now())
        return {};
    if (bytes.isEmpty())
        return {QVariant(), QStringLiteral("no data (empty)")};
    if (static_cast<quint64>(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return {QVariant(), QStringLiteral("too large for a property list")};
    // The bounds above keep what a file can ask for near its size; what memory is left is not
    // known here, so running out of it is one more reason a file cannot be read.
    try {
        if (bytes.startsWith("bplist"))
            return parseBinary(bytes, stop);
        if (looksLikeXml(bytes))
            return parseXml(bytes, stop);
    } catch (const std::bad_alloc&) {
        return {QVariant(), outOfMemory()};
    } catch (const std::length_error&) {
        return {QVariant(), outOfMemory()};
    }
    return {QVariant(), QStringLiteral("not a property list (neither XML nor binary)")};
}

} // namespace

qint64 PropertyList::maxExpandedBytes(qint64 fileBytes) {
    return std::max(kMinExpandedBytes, kExpandedBytesPerFileByte * fileBytes);
}

PlistReadResult PropertyList::parse(const QByteArray& bytes, const PlistReadStop& stop) {
    StopCheck check(stop);
    PlistReadResult result = parseBytes(bytes, check);
    if (check.stopped())
        result = {QVariant(), stoppedText(), true};
    return result;
}

PlistReadResult PropertyList::read(const QString& path, qint64 maxFileBytes,
                                   const PlistReadStop& stop) {
    if (stop && stop())
        return {QVariant(), QStringLiteral("%1: %2").arg(path, stoppedText()), true};
    if (!QFileInfo::exists(path))
        return {QVariant(), QStringLiteral("%1: no such file").arg(path)};
    QByteArray bytes;
    QString why;
    if (const QString refused = refusedByItsEnds(path, maxFileBytes); !refused.isEmpty())
        return {QVariant(), QStringLiteral("%1: %2").arg(path, refused)};
    try {
        if (!readRegularFile(path, &bytes, &why,
                             std::min<qint64>(maxFileBytes, std::numeric_limits<uint32_t>::max())))
            return {QVariant(), why};
    } catch (const std::bad_alloc&) {
        return {QVariant(), QStringLiteral("%1: %2").arg(path, outOfMemory())};
    }
    if (bytes.isEmpty())
        return {QVariant(), QStringLiteral("%1: the file is empty").arg(path)};
    PlistReadResult result = parse(bytes, stop);
    if (!result.ok())
        result.error = QStringLiteral("%1: %2").arg(path, result.error);
    return result;
}

QByteArray PropertyList::serialize(const QVariant& value, PlistFormat format, QString* error) {
    TreeBuilder builder(format);
    const PlistPtr root = builder.build(value);
    if (!root) {
        if (error)
            *error = builder.error();
        return {};
    }
    const CLocaleScope locale;
    char* text = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Xml) {
        plist_to_xml(root.get(), &text, &length);
        QByteArray bytes(text, length);
        plist_to_xml_free(text);
        return bytes;
    }
    plist_to_bin(root.get(), &text, &length);
    QByteArray bytes(text, length);
    plist_to_bin_free(text);
    return bytes;
}

bool PropertyList::validate(const QVariant& value, QString* error) {
    TreeBuilder builder(PlistFormat::Binary);
    if (builder.build(value))
        return true;
    if (error)
        *error = builder.error();
    return false;
}

bool PropertyList::write(const QString& path, const QVariant& value, PlistFormat format,
                         QString* error) {
    QString why;
    const QByteArray bytes = serialize(value, format, &why);
    if (bytes.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why.isEmpty() ? "serialising failed" : why);
        return false;
    }
    return writeFileAtomically(path, bytes, error);
}

} // namespace koru::platform
