/*
 * Decodes the best audio stream of any container FFmpeg can open, read through a descriptor the
 * reader owns, into interleaved float frames at the stream's own rate. open() builds the reader
 * and runs openFile, which routes FFmpeg's I/O through readPacket and seekPacket on the
 * descriptor, picks the stream and decoder and works out the length. read() hands out mPending,
 * which decodeMore refills by pulling frames from the decoder, feeding it packets through
 * feedDecoder and converting each frame in convert. seek() moves the demuxer, flushes the decoder
 * and sets mSeekTarget so convert drops the samples that come before the requested frame.
 */
#include "FFmpegReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace koru::platform {

namespace {

// Turns a negative FFmpeg status into the library's own message, which goes into `detail`.
std::string describe(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

void quietenLibrary() {
    // Our own messages say what went wrong with a file; FFmpeg's console chatter about the same
    // files would only repeat them.
    static std::once_flag once;
    // The log level is global to the library, so it is set once however many readers open, even
    // from several threads at once.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// FFmpeg reads the descriptor through a buffer of this size; the destructor frees it through
// mInput->buffer, not through the pointer allocated here.
constexpr int kInputBufferSize = 64 * 1024;

// Whether a demuxer recognises the file by its first bytes, not merely by its name: a file
// that looks like MP4 but cannot be opened is a broken one, not a foreign one.
bool recognisedByContent(int fd) {
    // The zeroed padding after the 4096 bytes read is what the probe expects after its data; pread
    // at offset 0 leaves the descriptor's position, which FFmpeg's own reads depend on, where it
    // was.
    std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
    ssize_t got = 0;
    do {
        got = ::pread(fd, head.data(), 4096, 0);
    } while (got < 0 && errno == EINTR);
    // An empty or unreadable file counts as not recognised, so openFile reports NotOpened for it.
    if (got <= 0) {
        return false;
    }
    AVProbeData probe{};
    probe.buf = head.data();
    probe.buf_size = int(got);
    // With no file name the score can come only from the bytes; a score above
    // AVPROBE_SCORE_EXTENSION is more than a match on the extension alone would earn.
    probe.filename = "";
    int score = 0;
    return av_probe_input_format3(&probe, 1, &score) != nullptr && score > AVPROBE_SCORE_EXTENSION;
}

} // namespace

// The descriptor belongs to the reader from here on: if openFile refuses, open() drops the reader
// and the destructor closes it.
FFmpegReader::FFmpegReader(Token, int fd) : mFd(fd) {}

std::unique_ptr<FFmpegReader> FFmpegReader::open(int fd, const std::string& path, Refusal& refusal,
                                                 std::string& detail) {
    quietenLibrary();
    auto reader = std::make_unique<FFmpegReader>(Token{}, fd);
    refusal = reader->openFile(path, detail);
    if (refusal != Refusal::None) {
        return nullptr;
    }
    return reader;
}

// FFmpeg's read callback: a read cut short by a signal is retried, and a read of zero bytes is the
// end of the file, reported as AVERROR_EOF rather than as 0.
int FFmpegReader::readPacket(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<FFmpegReader*>(opaque)->mFd;
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, std::size_t(size));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return AVERROR(errno);
    }
    return got == 0 ? AVERROR_EOF : int(got);
}

std::int64_t FFmpegReader::seekPacket(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FFmpegReader*>(opaque)->mFd;
    // AVSEEK_SIZE asks for the file's size, not for a move; fstat answers it without disturbing
    // the read position.
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 ? std::int64_t(status.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag lseek does not know, so it is masked off and only SEEK_SET, SEEK_CUR
    // or SEEK_END is passed on.
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : std::int64_t(at);
}

FFmpegReader::Refusal FFmpegReader::openFile(const std::string& path, std::string& detail) {
    // FFmpeg reads the descriptor it was handed, never the path: what stands there now may not
    // be the file that was checked.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kInputBufferSize));
    if (buffer != nullptr) {
        mInput = avio_alloc_context(buffer, kInputBufferSize, 0, this, &FFmpegReader::readPacket,
                                    nullptr, &FFmpegReader::seekPacket);
    }
    // Reached both when av_malloc failed (the buffer is then null) and when the context could not
    // be made around a good buffer.
    if (mInput == nullptr) {
        av_free(buffer);
        detail = "out of memory";
        return Refusal::NotOpened;
    }
    mFormat = avformat_alloc_context();
    // The descriptor is read sequentially from its current position, so it is rewound first or the
    // container would be read from the middle.
    if (mFormat == nullptr || ::lseek(mFd, 0, SEEK_SET) != 0) {
        detail = mFormat == nullptr ? "out of memory" : std::strerror(errno);
        return Refusal::NotOpened;
    }
    mFormat->pb = mInput;
    int status = avformat_open_input(&mFormat, path.c_str(), nullptr, nullptr);
    if (status < 0) {
        detail = describe(status);
        // The probe is run again on the bytes alone: a known container that still cannot be opened
        // is Damaged, a file no demuxer recognises is NotOpened.
        return recognisedByContent(mFd) ? Refusal::Damaged : Refusal::NotOpened;
    }
    status = avformat_find_stream_info(mFormat, nullptr);
    if (status < 0) {
        detail = describe(status);
        return Refusal::Damaged;
    }
    const AVCodec* decoder = nullptr;
    mStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (mStream == AVERROR_STREAM_NOT_FOUND) {
        return Refusal::NoAudio;
    }
    // A stream was found but no decoder: the first audio stream's codec is named in `detail`, or
    // "unknown" if there is none.
    if (mStream < 0 || decoder == nullptr) {
        const AVStream* audio = nullptr;
        for (unsigned i = 0; i < mFormat->nb_streams; ++i) {
            if (mFormat->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                audio = mFormat->streams[i];
                break;
            }
        }
        detail = audio ? avcodec_get_name(audio->codecpar->codec_id) : "unknown";
        return Refusal::NoDecoder;
    }
    const AVStream* stream = mFormat->streams[mStream];
    mCodec = avcodec_alloc_context3(decoder);
    if (mCodec == nullptr || avcodec_parameters_to_context(mCodec, stream->codecpar) < 0 ||
        avcodec_open2(mCodec, decoder, nullptr) < 0) {
        detail = decoder->name;
        return Refusal::NoDecoder;
    }
    mChannels = mCodec->ch_layout.nb_channels;
    mRate = double(mCodec->sample_rate);
    if (mChannels <= 0 || mCodec->sample_rate <= 0) {
        detail = "no channels or no sample rate";
        return Refusal::BrokenStream;
    }
    mPacket = av_packet_alloc();
    mFrame = av_frame_alloc();
    if (mPacket == nullptr || mFrame == nullptr) {
        detail = "out of memory";
        return Refusal::BrokenStream;
    }
    // Without a start stamp the stream counts from 0; every frame position below is measured from
    // this stamp.
    mStartTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const AVRational perFrame{1, mCodec->sample_rate};
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        // The stream's own duration, moved into frames: with a time base of 1/1000, a duration of
        // 10000 at 44100 Hz gives 441000 frames, and read() then stops there.
        mFrames = av_rescale_q(stream->duration, stream->time_base, perFrame);
        mLengthFromContainer = true;
    } else if (mFormat->duration != AV_NOPTS_VALUE && mFormat->duration > 0) {
        // Estimated from the bit rate: a guide for the display, not a limit.
        mFrames = av_rescale(mFormat->duration, mCodec->sample_rate, AV_TIME_BASE);
    } else {
        // A bare stream without a length: count it once.
        mFrames = countFrames();
        // countFrames has decoded the whole stream, so the reader must go back to frame 0 before
        // anything can be read.
        if (!seek(0)) {
            detail = "it cannot be rewound";
            return Refusal::BrokenStream;
        }
    }
    return Refusal::None;
}

// The format context goes before the I/O context it reads through, and the descriptor is closed
// last.
FFmpegReader::~FFmpegReader() {
    swr_free(&mConverter);
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
    avcodec_free_context(&mCodec);
    avformat_close_input(&mFormat);
    if (mInput != nullptr) {
        av_freep(&mInput->buffer);
        avio_context_free(&mInput);
    }
    ::close(mFd);
}

// Decodes and throws away the whole stream, counting floats divided by channels; a decoding error
// ends the count at what was decoded so far.
std::int64_t FFmpegReader::countFrames() {
    std::int64_t total = 0;
    while (decodeMore()) {
        total += std::int64_t(mPending.size() - mPendingAt) / mChannels;
        mPending.clear();
        mPendingAt = 0;
    }
    return total;
}

// Sends at most one packet of our stream per call, skipping those of other streams; an end of file
// and a read error both put the decoder into draining, and mInputDone stops further feeding.
bool FFmpegReader::feedDecoder() {
    while (true) {
        const int status = av_read_frame(mFormat, mPacket);
        if (status < 0) {
            // The end of the file, or as much of it as can be read: drain the decoder.
            avcodec_send_packet(mCodec, nullptr);
            mInputDone = true;
            return true;
        }
        if (mPacket->stream_index != mStream) {
            av_packet_unref(mPacket);
            continue;
        }
        const int sent = avcodec_send_packet(mCodec, mPacket);
        av_packet_unref(mPacket);
        // A damaged packet costs its own few milliseconds, not the rest of the file.
        if (sent == 0 || sent == AVERROR_INVALIDDATA) {
            return true;
        }
        // Any other refusal marks the reader failed; decodeMore then returns false until a seek
        // clears mFailed.
        if (sent != AVERROR(EAGAIN)) {
            mFailed = true;
            return false;
        }
        return true;
    }
}

bool FFmpegReader::convert(const AVFrame& frame) {
    // The converter is made from the first frame and changes only the sample format, to packed
    // float: layout and rate stay as they are.
    if (mConverter == nullptr) {
        // The layout goes in unchanged; this FFmpeg's signature wants it writable.
        AVChannelLayout layout{};
        if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
            return false;
        }
        const int made =
            swr_alloc_set_opts2(&mConverter, &layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, &layout,
                                AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (made < 0 || swr_init(mConverter) < 0) {
            return false;
        }
    }
    std::int64_t skip = 0;
    // After a seek the demuxer lands at or before the target, so the leading frames are dropped:
    // target 1000 and a frame starting at 900 with 1024 samples gives skip 100, keeping 924; a
    // frame with no stamp is kept whole.
    if (mSeekTarget >= 0) {
        const std::int64_t stamp = frame.best_effort_timestamp;
        if (stamp != AV_NOPTS_VALUE) {
            const AVStream* stream = mFormat->streams[mStream];
            const std::int64_t first =
                av_rescale_q(stamp - mStartTime, stream->time_base, AVRational{1, int(mRate)});
            skip = std::max<std::int64_t>(0, mSeekTarget - first);
        }
        // A frame ending before the target adds nothing and leaves the target set for the next
        // frame.
        if (skip >= frame.nb_samples) {
            return true; // wholly before the target
        }
        mSeekTarget = -1;
    }
    // mPending grows by the frame's full size, swr_convert writes straight into it, and it is then
    // cut back to the frames actually produced.
    const std::size_t at = mPending.size();
    mPending.resize(at + std::size_t(frame.nb_samples) * std::size_t(mChannels));
    auto* out = reinterpret_cast<std::uint8_t*>(mPending.data() + at);
    const int made =
        swr_convert(mConverter, &out, frame.nb_samples,
                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (made < 0) {
        mPending.resize(at);
        return false;
    }
    mPending.resize(at + std::size_t(made) * std::size_t(mChannels));
    if (skip > 0) {
        mPending.erase(mPending.begin() + std::ptrdiff_t(at),
                       mPending.begin() + std::ptrdiff_t(at + std::size_t(skip) * mChannels));
    }
    return true;
}

bool FFmpegReader::decodeMore() {
    if (mFailed) {
        return false;
    }
    while (true) {
        const int status = avcodec_receive_frame(mCodec, mFrame);
        if (status == 0) {
            const std::size_t before = mPending.size();
            const bool converted = convert(*mFrame);
            av_frame_unref(mFrame);
            if (!converted) {
                mFailed = true;
                return false;
            }
            // A frame that added nothing, being wholly before the seek target, does not end the
            // call; the next frame is pulled.
            if (mPending.size() > before) {
                return true;
            }
            continue;
        }
        if (status == AVERROR_EOF) {
            return false;
        }
        if (status != AVERROR(EAGAIN)) {
            mFailed = true;
            return false;
        }
        // EAGAIN means the decoder wants input; once the input is drained there is none to give,
        // and the stream ends.
        if (mInputDone || !feedDecoder()) {
            return false;
        }
    }
}

std::int64_t FFmpegReader::read(float* interleaved, std::int64_t count) {
    if (mLengthFromContainer) {
        // With a length from the container, count is held to the frames left: mFrames 1000,
        // mPosition 900 and count 512 read only 100.
        count = std::clamp<std::int64_t>(count, 0, mFrames - mPosition);
    }
    std::int64_t done = 0;
    while (done < count) {
        // mPending is refilled only when all of it has been handed out; mPendingAt counts floats,
        // not frames.
        if (mPendingAt == mPending.size()) {
            mPending.clear();
            mPendingAt = 0;
            if (!decodeMore()) {
                break;
            }
        }
        const std::int64_t ready = std::int64_t(mPending.size() - mPendingAt) / mChannels;
        const std::int64_t take = std::min(ready, count - done);
        std::memcpy(interleaved + done * mChannels, mPending.data() + mPendingAt,
                    std::size_t(take * mChannels) * sizeof(float));
        mPendingAt += std::size_t(take * mChannels);
        done += take;
    }
    // -1 only when nothing at all was read; a short read returns its frames, and the failure shows
    // on the next call.
    if (done == 0 && mFailed) {
        return -1;
    }
    mPosition += done;
    return done;
}

bool FFmpegReader::seek(std::int64_t frame) {
    const AVStream* stream = mFormat->streams[mStream];
    // The frame is turned into the stream's time: at 44100 Hz with a time base of 1/1000, frame
    // 44100 becomes 1000 plus the start stamp.
    const std::int64_t stamp =
        av_rescale_q(frame, AVRational{1, int(mRate)}, stream->time_base) + mStartTime;
    if (av_seek_frame(mFormat, mStream, stamp, AVSEEK_FLAG_BACKWARD) < 0) {
        // A bare stream without an index can still go back to its first byte.
        if (frame != 0 || av_seek_frame(mFormat, mStream, 0, AVSEEK_FLAG_BYTE) < 0) {
            return false;
        }
    }
    // The decoder and mPending still hold audio from the old position and are emptied; clearing
    // mFailed lets a seek recover a reader that had failed.
    avcodec_flush_buffers(mCodec);
    mPending.clear();
    mPendingAt = 0;
    mInputDone = false;
    mFailed = false;
    mSeekTarget = frame;
    mPosition = frame;
    return true;
}

} // namespace koru::platform
