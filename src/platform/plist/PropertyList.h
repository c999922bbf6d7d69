#pragma once

#include "platform/files/AtomicFileWriter.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>

namespace koru::platform {

// Property lists as QVariant trees: QVariantMap (dictionary), QVariantList (array), QString,
// integers (qint64/int/uint...), double/float, bool, QByteArray (data) and QDateTime (date).
// Any other QVariant type is refused when writing. Integers read back as qint64, or as quint64
// above the signed range; reals as double. Dates keep milliseconds in binary form and whole
// seconds in XML form, and must lie within about 68 years of 2001-01-01 (the library's range).
enum class PlistFormat { Xml, Binary };

// A read that either holds a value or says why it could not.
struct PlistReadResult {
    QVariant value;
    QString error; // empty on success
    // The reader's caller stopped it before the end (the program is quitting): nothing was read,
    // and nothing is wrong with the file.
    bool stopped = false;
    bool ok() const { return error.isEmpty(); }
};

// Asked now and then while a property list is read (every few thousand values, and between the
// stages of the read); true stops the read, which then answers `stopped` at once.
using PlistReadStop = std::function<bool()>;

class PropertyList {
public:
    // Arrays and dictionaries nested deeper than this are a read error: nothing KORU writes comes
    // near it, and a deeper file would exhaust the stack of the reader.
    static constexpr int kMaxDepth = 512;
    // The most a file may hold unless its reader says otherwise. KORU's defaults, calibration
    // store, recordings list and other small stores take a few KB to a few hundred KB; a file
    // beyond this was not written by KORU and is refused before it is read.
    static constexpr qint64 kMaxFileBytes = qint64(16) << 20;
    // What the values read may take in memory, counted as the reader builds them: a fixed cost
    // per value, and text and data by their length, wherever a shared object is used again. A
    // file KORU wrote takes about its own size once read, plus the keys its dictionaries share
    // (tens of bytes for each use, so up to about 60 times the size of a small store); the floor
    // covers the key-heavy stores, all of them small, the multiple of the file's size the large
    // data-heavy ones (SPL logs, sessions with measured responses: about twice their size). A
    // file whose objects are shared so often that it expands beyond this is refused before it
    // is built. For a binary file the multiple is of what its objects hold, each counted once
    // as the reader counts it, not of the file's size: bytes no object uses (the holes of a
    // sparse file, padding) buy no room.
    static constexpr qint64 kMinExpandedBytes = qint64(256) << 20;
    static constexpr int kExpandedBytesPerFileByte = 4;
    static qint64 maxExpandedBytes(qint64 fileBytes);

    // Parses XML or binary property-list bytes (the format is detected). Running out of memory
    // while reading is an error like any other.
    // The work grows with the size of the bytes, whatever the shape of the tree.
    static PlistReadResult parse(const QByteArray& bytes, const PlistReadStop& stop = {});
    // Reads a file; a missing, empty, truncated or malformed file gives an error, and so does
    // anything but an ordinary file (a named pipe, a device), which is never waited on, or a file
    // larger than `maxFileBytes` (refused by its size, unread).
    static PlistReadResult read(const QString& path, qint64 maxFileBytes = kMaxFileBytes,
                                const PlistReadStop& stop = {});

    // Serialises the tree; returns an empty array and sets *error when a value cannot be stored.
    static QByteArray serialize(const QVariant& value, PlistFormat format,
                                QString* error = nullptr);
    // True when every value in the tree can be stored; otherwise *error names the first that
    // cannot, with its place in the tree.
    static bool validate(const QVariant& value, QString* error = nullptr);
    // Writes to a temporary file beside the target, then renames it over the target, so the old
    // file stays whole when anything fails. Creates missing parent folders.
    static bool write(const QString& path, const QVariant& value, PlistFormat format,
                      QString* error = nullptr);
};

} // namespace koru::platform
