#pragma once

#include <cstdint>
#include <string>

namespace koru::platform {

// Mends the header of a take whose recording was cut short (the program killed, the power cut):
// the audio chunk, the frame count and the container's size are set to the whole frames on
// disk, and a part frame at the end is cut off. The recorder writes its headers at the front
// and the audio last, so everything after the audio chunk's start is audio.
//
// PCM in WAV, AIFF, AIFC and CAF can be mended. Lossless CAF and M4A cannot: their packet
// sizes (CAF's packet table, MP4's sample tables) are written only when the take ends, and
// without them the compressed audio cannot be found in the file.
struct CutTakeRepair {
    enum class Outcome {
        Repaired,      // the header now says what is on disk
        NotRepairable, // a format whose index is written at the end (why says which)
        Failed,        // not there, unreadable, or not a file the recorder writes
    };
    Outcome outcome = Outcome::Failed;
    std::uint64_t frames = 0; // whole frames in the file once repaired
    double sampleRate = 0.0;
    std::string why; // for NotRepairable and Failed: the cause, as a sentence's end
};

// A header is a few chunks; a take's file with more than this many before its audio is not one
// the recorder wrote, and walking further would only cost time.
inline constexpr int kMaxCutTakeHeaderChunks = 64;

CutTakeRepair repairCutTake(const std::string& path);

} // namespace koru::platform
