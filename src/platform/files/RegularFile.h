#pragma once

#include <QByteArray>
#include <QString>

#include <limits>

namespace koru::platform {

// Files KORU reads are opened without blocking and checked once open: a named pipe, a device or
// a socket put where a store or a session belongs would otherwise hold the reader (start-up
// included) for good. Checking before opening would leave a gap in which the path could change.

// Opens `path` for reading when it is an ordinary file: the descriptor (close-on-exec, blocking
// reads again), or -1 with *error saying why, in words for a log line or a message
// ("is a named pipe (FIFO), not an ordinary file").
int openRegularFile(const QString& path, QString* error);

// Reads a whole ordinary file; false with *error (which names the path) when it is something
// else, cannot be read, or holds more than `maxBytes`. With `upToFirstHole`, only what comes
// before the file's first hole is read: all a reader of text can use of a damaged file.
bool readRegularFile(const QString& path, QByteArray* bytes, QString* error,
                     qint64 maxBytes = std::numeric_limits<qint64>::max(),
                     bool upToFirstHole = false);

// Where the open file's first hole begins (its size when it has none). A file written in order
// has none; one with a hole is a sparse copy or was cut there by a crash, and holds only zeros
// in it.
qint64 firstHoleOf(int fd);

} // namespace koru::platform
