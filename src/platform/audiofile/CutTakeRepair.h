#pragma once

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace koru::platform {

// Mends the header of a take whose recording was cut short (the program killed, the power cut):
// the audio chunk, the frame count and the container's size are set to the whole frames on
// disk, and a part frame at the end is cut off. The recorder writes its headers at the front
// and the audio last, so its audio runs to the end of the file. A file finished or edited since
// may carry chunks after its audio: the audio stops at the first well-formed chunk header whose
// chunks run to the end of the file, and those chunks are kept as they are.
//
// Only the file the recorder wrote is mended: a symbolic link is not followed, nothing but an
// ordinary file is opened for writing, and a file of another identity than the one noted when
// the take began is left as it is.
//
// PCM in WAV, AIFF, AIFC and CAF can be mended. Lossless CAF and M4A cannot: their packet
// sizes (CAF's packet table, MP4's sample tables) are written only when the take ends, and
// without them the compressed audio cannot be found in the file.
struct CutTakeRepair {
    enum class Outcome {
        Repaired,      // the header now says what is on disk
        Whole,         // the header named all of its audio already: left as it was
        NotTheTake,    // a link, no ordinary file, or another file than the one recorded: untouched
        NotRepairable, // a format whose index is written at the end (why says which)
        Failed,        // not there, unreadable, or not a file the recorder writes
    };
    Outcome outcome = Outcome::Failed;
    std::uint64_t frames = 0; // whole frames in the file once repaired, or in a whole one
    double sampleRate = 0.0;
    std::string why; // for all but Repaired: the cause, as a sentence's end
};

// A header is a few chunks, and so are those a program adds after the audio; a take's file with
// more than this many before its audio is not one the recorder wrote, more after it are taken for
// audio, and walking further would only cost time.
inline constexpr int kMaxCutTakeHeaderChunks = 64;

// `recorded`: the identity of the file the recorder wrote, noted as the take began; without it
// (a take listed by an older version) the other checks hold alone.
CutTakeRepair repairCutTake(const std::string& path,
                            const std::optional<FileIdentity>& recorded = std::nullopt);

} // namespace koru::platform
