/*
 * Writes a list of instrument models into a keyed archive and reads one back. Encoding gathers the
 * owned models as plain archivable pointers under one objects key. Reading parses the property
 * list, checks the root's class name, and then decodes each entry on its own, so a bad entry costs
 * only that model. Each failure is counted in a Skipped record, and they are logged together in
 * one line after the loop.
 */
#include "framework/InstrumentModelArray.h"

#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"

namespace koru::framework {

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

void InstrumentModelArray::encodeWithCoder(KeyedArchiver& coder) const {
    // Borrowed pointers into mModels, which stay valid for the whole encode call.
    std::vector<const koru::platform::Archivable*> objects;
    objects.reserve(mModels.size());
    for (const ModelPointer& model : mModels)
        objects.push_back(model.get());
    coder.encodeObjectArray(QString::fromLatin1(kObjectsKey), objects);
}

QByteArray InstrumentModelArray::archivedData() const {
    QString error;
    QByteArray data = KeyedArchiver::archivedData(*this, &error);
    // An empty result counts as failure; it is logged and the caller still gets the empty array.
    if (data.isEmpty())
        koru::log::error("models not archived: {}", error.toStdString());
    return data;
}

namespace {

// The models an archive holds that could not be read, told in one line however many there are.
struct Skipped {
    // count counts every skipped entry, while first and why keep only the first entry's index and
    // reason, which the single log line names.
    qsizetype count = 0;
    qsizetype first = -1;
    QString why;
};

InstrumentModelArray::ModelPointer decodeModel(const QVariant& entry, qsizetype index,
                                               Skipped& skipped) {
    // The default reason covers entries that are not maps, which are never handed to the decoder.
    QString why = QStringLiteral("not an object");
    std::unique_ptr<koru::platform::Archivable> object;
    // An exception from decoding is caught and becomes the reason, so one entry cannot end the
    // whole read.
    try {
        if (entry.typeId() == QMetaType::QVariantMap)
            object = KeyedUnarchiver::decodeFromDictionary(entry.toMap(), &why);
    } catch (const std::exception& error) {
        why = QString::fromUtf8(error.what());
    }
    auto* model = dynamic_cast<KOInstrumentWrapper*>(object.get());
    if (!model) {
        // The entry decoded, but to another class, so this reason replaces the decoder's; the
        // object is freed when the unique_ptr leaves scope.
        if (object)
            why = QStringLiteral("not an instrument model");
        // Post-increment: only the first skip sees 0 and records its index and reason; later skips
        // only add to the count.
        if (skipped.count++ == 0) {
            skipped.first = index;
            skipped.why = why;
        }
        return nullptr;
    }
    // Ownership leaves the unique_ptr before the cast pointer goes to ModelPointer, so the object
    // has exactly one owner.
    object.release();
    return InstrumentModelArray::ModelPointer(model);
}

} // namespace

std::vector<InstrumentModelArray::ModelPointer>
InstrumentModelArray::modelsFromData(const QByteArray& data) {
    std::vector<ModelPointer> models;
    const auto read = koru::platform::PropertyList::parse(data);
    const QVariantMap root = read.value.toMap();
    // A parse failure or a root of another class gives an empty list, not partial models.
    if (!read.ok() || root.value(QStringLiteral("$class")).toString() != kClassName) {
        koru::log::warn("not an archive of instrument models: {}", read.error.toStdString());
        return models;
    }
    const QVariantList entries = root.value(QString::fromLatin1(kObjectsKey)).toList();
    models.reserve(std::size_t(entries.size()));
    Skipped skipped;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (ModelPointer model = decodeModel(entries.at(i), i, skipped))
            models.push_back(std::move(model));
    }
    // Example: five entries with 2 and 4 unreadable give "skipping 2 archived models, the first
    // model 2: " and entry 2's reason.
    if (skipped.count == 1)
        koru::log::warn("skipping archived model {}: {}", skipped.first, skipped.why.toStdString());
    else if (skipped.count > 1)
        koru::log::warn("skipping {} archived models, the first model {}: {}", skipped.count,
                        skipped.first, skipped.why.toStdString());
    return models;
}

} // namespace koru::framework
