#pragma once

#include "meters/KORecordingsStore.h"

#include <QString>

#include <vector>

class QWidget;

// Where the recorder windows put the files they have finished: the program's recordings list.
// The program connects its list at start-up (KORecorderController::setRecordingsList); until
// then finished files are only logged. Main thread.
class KORecordingsList {
public:
    virtual ~KORecordingsList() = default;
    // Adding a path already listed lists it once. A recording that did not finish cleanly is
    // listed as damaged: it may end early or not play at all. `gaps` are the stretches the
    // input device was away, recorded as silence. A take whose file was removed or replaced
    // during the recording is `lost`: listed as missing.
    virtual void addRecording(const QString& path, bool damaged,
                              const std::vector<KORecordingGap>& gaps, bool lost) = 0;
    // A take begun at `from` whose file was renamed or moved during the recording, finished where
    // it went: `to` is its new name in its folder, listed in place of `from`; empty when it left
    // the folder, and the list says so at `from`.
    virtual void addMovedRecording(const QString& from, const QString& to, bool damaged,
                                   const std::vector<KORecordingGap>& gaps) {
        addRecording(to.isEmpty() ? from : to, damaged, gaps, false);
    }
    // A take starts at `path`: noted (and on disk) before its first frame, so that a crash
    // during it leaves the take to be found at the next start.
    virtual void takeStarted(const QString& /*path*/) {}
    // A view of the list for the recorder window's settings face (owned by `parent`); null when
    // the list shows only in its own window.
    virtual QWidget* createPanel(QWidget* /*parent*/) { return nullptr; }
};
