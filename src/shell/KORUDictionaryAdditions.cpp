/*
 * Turns float buffers, transfer results and trace drawing settings into property-list dictionaries
 * and reads them back. Reading goes through checks in the anonymous namespace that gather the
 * length, bytes and decibel flag into a StoredBuffer, raising a FrameworkException on any problem.
 * copyStored writes into the destination only after those checks have passed. The last two
 * functions read and write whole dictionaries as property-list files in the support folder.
 */
#include "KORUDictionaryAdditions.h"

#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferResults.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOFFTDrawingData.h"
#include "platform/exceptions/FrameworkException.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "utility/VEFileManager.h"
#include "utility/ZODictionary.h"

#include <QFileInfo>
#include <QtEndian>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

using koru::platform::FrameworkException;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

namespace {

using Additions = KORUDictionaryAdditions;

// The key and exception-name constants are plain ASCII, so Latin-1 conversion keeps them exact.
QString key(const char* text) {
    return QString::fromLatin1(text);
}

// The exception's name is the text of the given constant, and the reason is the detail message.
[[noreturn]] void raise(const char* name, const std::string& reason) {
    throw FrameworkException(key(name), QString::fromStdString(reason));
}

// A float-buffer dictionary whose entries have been checked against each other: "d" holds at
// least `length` elements.
struct StoredBuffer {
    // This is the element count read from "l", already checked against the destination or against
    // zero by the caller.
    std::uint32_t length = 0;
    QByteArray data;
    bool decibel = false;
};

// A present but non-numeric "l" raises here, before "d" is looked at at all.
std::uint32_t storedLength(const QVariantMap& dictionary) {
    if (!ZODictionary::isNumber(dictionary.value(key(Additions::kLengthKey))))
        raise(Additions::kUnableToCopyFloatBuffer, R"("l" in Dictionary is missing or no number)");
    return ZODictionary::unsignedIntForKey(dictionary, key(Additions::kLengthKey), 0);
}

// Checks "d" and "dbc" for `length` elements; "l" has been read already.
StoredBuffer storedBuffer(const QVariantMap& dictionary, std::uint32_t length) {
    const QVariant data = dictionary.value(key(Additions::kDataKey));
    // A text converts to bytes as readily as data does; only real data counts.
    if (data.typeId() != QMetaType::QByteArray)
        raise(Additions::kUnableToCopyFloatBuffer, R"("d" in Dictionary is missing or no data)");
    StoredBuffer stored{length, data.toByteArray(), false};
    // The product is computed in 64 bits so it cannot wrap: a 32-bit product of 0x40000000
    // elements times 4 bytes would come to 0 and let any data pass.
    const std::uint64_t needed = std::uint64_t(length) * sizeof(float);
    // Data longer than needed is accepted, and the extra bytes are never read.
    if (std::uint64_t(stored.data.size()) < needed)
        raise(Additions::kUnableToCopyFloatBuffer,
              fmt::format(R"("d" in Dictionary holds {} bytes, {} elements need {})",
                          stored.data.size(), length, needed));
    const QVariant decibel = dictionary.value(key(Additions::kDecibelKey));
    // A missing "dbc" gives an invalid QVariant and passes as NO; only a present non-number
    // raises.
    if (decibel.isValid() && !ZODictionary::isNumber(decibel))
        raise(Additions::kUnableToCopyFloatBuffer, R"("dbc" in Dictionary is no number)");
    stored.decibel = ZODictionary::boolForKey(dictionary, key(Additions::kDecibelKey), false);
    return stored;
}

// This wording is part of the reason format documented for copyToFloatBuffer, so keep it as it
// stands.
std::string lengthMismatch(std::uint32_t stored, std::uint32_t given) {
    return fmt::format("Length in Dictionary is {}, given buffer is{} long", stored, given);
}

// Everything copyToFloatBuffer checks, without writing; the length mismatch is raised under
// `mismatchName`.
StoredBuffer checkedFor(const QVariantMap& dictionary, const KOFloatBuffer& buffer,
                        const char* mismatchName) {
    // The length mismatch is checked before "d", so a dictionary wrong in both respects reports
    // the mismatch. Unlike floatBuffer there is no zero check here: an "l" of 0 passes against a
    // zero-length buffer.
    const std::uint32_t length = storedLength(dictionary);
    if (length != buffer.Length())
        raise(mismatchName, lengthMismatch(length, buffer.Length()));
    return storedBuffer(dictionary, length);
}

// Assumes the checks above have passed, so data holds at least 4 × length bytes and the buffer has
// length elements. Each float is rebuilt from its little-endian bit pattern, for example element 2
// from bytes 8 to 11, so the result does not depend on host byte order or alignment.
void copyStored(const StoredBuffer& stored, KOFloatBuffer& buffer) {
    const auto* bytes = reinterpret_cast<const uchar*>(stored.data.constData());
    float* elements = buffer.Data();
    for (std::uint32_t i = 0; i < stored.length; ++i)
        elements[i] = std::bit_cast<float>(qFromLittleEndian<quint32>(bytes + 4 * i));
    buffer.SetDecibel(stored.decibel);
}

// A missing entry or a non-dictionary entry both raise under the transfer-results name, with the
// key quoted in the reason.
QVariantMap entry(const QVariantMap& dictionary, const char* name) {
    const QVariant value = dictionary.value(key(name));
    if (value.typeId() != QMetaType::QVariantMap)
        raise(Additions::kUnableToCopyTransferResults,
              fmt::format(R"("{}" in Dictionary is missing or no dictionary)", name));
    return value.toMap();
}

} // namespace

// For example, a 3-element buffer gives 12 bytes. Leaving the bytes uninitialised is fine because
// the loop writes every one of them.
QVariantMap KORUDictionaryAdditions::dictionaryFromFloatBuffer(const KOFloatBuffer& buffer) {
    const std::uint32_t length = buffer.Length();
    QByteArray data(qsizetype(length) * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<uchar*>(data.data());
    const float* elements = buffer.Data();
    for (std::uint32_t i = 0; i < length; ++i)
        qToLittleEndian(std::bit_cast<quint32>(elements[i]), bytes + 4 * i);
    return {{key(kDataKey), data},
            {key(kLengthKey), QVariant::fromValue(length)},
            {key(kDecibelKey), buffer.IsDecibel()}};
}

QVariantMap
KORUDictionaryAdditions::dictionaryWithTransferResult(const KOTransferResults& results) {
    // With no buffers there is nothing to dereference, so the result is an empty map rather than
    // three entries.
    if (!results.HasBuffers())
        return {};
    return {{key(kMagnitudeKey), dictionaryFromFloatBuffer(*results.magnitude())},
            {key(kPhaseKey), dictionaryFromFloatBuffer(*results.phase())},
            {key(kCoherenceKey), dictionaryFromFloatBuffer(*results.coherence())}};
}

// The colour is converted to RGB first, the draw mode is stored as int32 and the offset is
// narrowed to a 32-bit float, matching the documented layout.
QVariantMap KORUDictionaryAdditions::dictionaryWithDrawingData(const KOFFTDrawingData& data) {
    return {{key(kColorKey), KOColorAdditions::dictionaryRepresentation(data.Color().toRgb())},
            {key(kDrawingModeKey), QVariant::fromValue(std::int32_t(data.drawMode()))},
            {key(kOffsetKey), QVariant::fromValue(float(data.offset()))},
            {key(kVisibleKey), data.visible()},
            {key(kInvertKey), data.invert()},
            {key(kShowDetailsKey), data.showDetails()}};
}

// Only this path rejects a length of 0, because it has no existing buffer to compare against.
std::unique_ptr<KOFloatBuffer> KORUDictionaryAdditions::floatBuffer(const QVariantMap& dictionary) {
    const std::uint32_t length = storedLength(dictionary);
    if (length == 0)
        raise(kUnableToCopyFloatBuffer, "Length in Dictionary is 0");
    const StoredBuffer stored = storedBuffer(dictionary, length);
    auto buffer = std::make_unique<KOFloatBuffer>(length);
    copyStored(stored, *buffer);
    return buffer;
}

void KORUDictionaryAdditions::copyToFloatBuffer(const QVariantMap& dictionary,
                                                KOFloatBuffer& buffer) {
    copyStored(checkedFor(dictionary, buffer, kUnableToCopyFloatBuffer), buffer);
}

void KORUDictionaryAdditions::copyToTransferResults(const QVariantMap& dictionary,
                                                    KOTransferResults& results) {
    if (!results.HasBuffers())
        raise(kUnableToCopyTransferResults, "Given results hold no buffers");
    // All three entries are fully checked before the first copy, so a bad coherence entry leaves
    // magnitude and phase as they were.
    const StoredBuffer magnitude = checkedFor(entry(dictionary, kMagnitudeKey),
                                              *results.magnitude(), kUnableToCopyTransferResults);
    const StoredBuffer phase =
        checkedFor(entry(dictionary, kPhaseKey), *results.phase(), kUnableToCopyFloatBuffer);
    const StoredBuffer coherence = checkedFor(entry(dictionary, kCoherenceKey),
                                              *results.coherence(), kUnableToCopyFloatBuffer);
    copyStored(magnitude, *results.magnitude());
    copyStored(phase, *results.phase());
    copyStored(coherence, *results.coherence());
}

void KORUDictionaryAdditions::copyToDrawingData(const QVariantMap& dictionary,
                                                KOFFTDrawingData& data) {
    const QColor color =
        KOColorAdditions::colorFromDictionary(dictionary.value(key(kColorKey)).toMap());
    data.SetColor(color.toRgb());
    data.setDrawMode(std::uint32_t(ZODictionary::intForKey(dictionary, key(kDrawingModeKey), 0)));
    // A NaN or infinite stored offset becomes 0.0; finite values pass through unchanged.
    const double offset = ZODictionary::floatValueForKey(dictionary, key(kOffsetKey), 0.0f);
    // A damaged file must not hand the plot a base level it cannot draw.
    data.setOffset(std::isfinite(offset) ? offset : 0.0);
    data.setVisible(ZODictionary::boolForKey(dictionary, key(kVisibleKey), false));
    data.setInvert(ZODictionary::boolForKey(dictionary, key(kInvertKey), false));
    data.setShowDetails(ZODictionary::boolForKey(dictionary, key(kShowDetailsKey), false));
}

std::optional<QVariantMap>
KORUDictionaryAdditions::dictionaryFromFileInSupportDirectory(const QString& name) {
    const QString path = VEFileManager::pathToFileInSupportDirectory(name);
    // A missing file returns nothing without logging; only read failures and non-dictionary
    // contents are warned about.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    const auto read = PropertyList::read(path);
    if (!read.ok()) {
        koru::log::warn("cannot read {}", read.error.toStdString());
        return std::nullopt;
    }
    if (read.value.typeId() != QMetaType::QVariantMap) {
        koru::log::warn("{} holds no dictionary", path.toStdString());
        return std::nullopt;
    }
    return read.value.toMap();
}

bool KORUDictionaryAdditions::writeToFileInAppSupportDirectory(const QVariantMap& dictionary,
                                                               const QString& name) {
    QString error;
    // On failure, PropertyList::write fills error, which is then logged before false is returned.
    if (PropertyList::write(VEFileManager::pathToFileInSupportDirectory(name), dictionary,
                            PlistFormat::Xml, &error))
        return true;
    koru::log::warn("{}", error.toStdString());
    return false;
}
