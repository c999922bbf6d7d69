#pragma once

#include <QString>

namespace koru::platform {

// Renames a file that cannot be read out of the way of the next write, never over an earlier one:
// "<path>.unreadable", then "<path>.unreadable.2", ... It may hold what the user wants back.
// Answers the new path, or an empty string when the rename failed.
QString keepUnreadableAside(const QString& path);

// The same, worded for a log line: "kept as <new path>" or "it could not be moved aside".
QString keepUnreadableAsideText(const QString& path);

// The same rename with another ending (".migrated" for a store whose entries moved elsewhere).
QString keepAside(const QString& path, const QString& ending);

// A name beside `path` that no file has yet: "<path><ending>", then "<path><ending>.2", ...
QString freeAsideName(const QString& path, const QString& ending);

// A copy of a store that is read, but not whole, before it is rewritten without the entries it
// could not read: "<path>.skipped-entries" (numbered like the above). The copy keeps the file's
// permissions. Answers the copy's path, or an empty string when it could not be made.
QString keepCopyOfSkippedEntries(const QString& path);

} // namespace koru::platform
