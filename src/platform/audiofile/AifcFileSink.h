#pragma once

#include "platform/audiofile/AsyncAudioFileWriter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace koru::platform {

// Big-endian signed integer PCM (8, 16, 24 or 32 bits) in an AIFC file with the "NONE"
// compression type, written here because libsndfile labels such samples 'twos'/'in24' or falls
// back to a plain AIFF container. Samples clip at full scale. The header is brought up to date
// every few seconds of audio, so a crash leaves a file that reads up to about there; a write that
// fails (full disk) leaves the file holding every whole frame that reached it. Opens (erasing)
// `path`; throws std::runtime_error when the format or the file is refused.
std::unique_ptr<AudioFileSink> openAifcFileSink(const std::string& path, std::uint32_t bitDepth,
                                                std::uint32_t channels, double sampleRate);

} // namespace koru::platform
