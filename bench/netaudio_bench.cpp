#include "netaudio/NetAudioCodec.h"
#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/StreamResampler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace koru::netaudio;

namespace {

constexpr std::uint32_t kFrames = 1024;
constexpr std::uint32_t kChannels = 8; // travels as four stereo streams

std::vector<std::vector<float>> signal() {
    std::vector<std::vector<float>> ch(kChannels, std::vector<float>(kFrames));
    for (std::uint32_t c = 0; c < kChannels; ++c)
        for (std::uint32_t i = 0; i < kFrames; ++i)
            ch[c][i] = 0.5f * std::sin(0.01f * float(i) * float(c + 1));
    return ch;
}

// One 1024-frame eight-channel buffer encoded, per format.
void BM_Encode(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    const auto ch = signal();
    std::vector<std::uint8_t> wire(encodedBytes(codec, kFrames));
    ImaState ima[kChannels / 2];
    for (auto _ : state) {
        for (std::uint32_t p = 0; p < kChannels / 2; ++p)
            encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(), kFrames, wire.data(), ima[p]);
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetLabel(formatName(std::uint32_t(codec)));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->Arg(5)->Arg(6);

void BM_Decode(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    auto ch = signal();
    std::vector<std::vector<std::uint8_t>> wire(
        kChannels / 2, std::vector<std::uint8_t>(encodedBytes(codec, kFrames)));
    ImaState ima;
    for (std::uint32_t p = 0; p < kChannels / 2; ++p)
        encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(), kFrames, wire[p].data(), ima);
    for (auto _ : state) {
        for (std::uint32_t p = 0; p < kChannels / 2; ++p)
            decode(codec, wire[p].data(), wire[p].size(), kFrames, ch[2 * p].data(),
                   ch[2 * p + 1].data());
        benchmark::DoNotOptimize(ch[0].data());
    }
    state.SetLabel(formatName(std::uint32_t(codec)));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2)->Arg(5)->Arg(6);

// The receiving side's rate conversion: one 1024-frame stereo block from the sender's rate
// (the argument) to 48 kHz, as the network thread does it per block.
void BM_ReceiveConversion(benchmark::State& state) {
    const auto from = double(state.range(0));
    StreamResampler resampler;
    resampler.configure(from, 48000.0);
    const auto ch = signal();
    for (auto _ : state) {
        const std::uint32_t n = resampler.process(ch[0].data(), ch[1].data(), kFrames);
        benchmark::DoNotOptimize(resampler.left());
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReceiveConversion)->Arg(44100)->Arg(48000)->Arg(96000);

// The network threads' per-block work at eight channels, 96 kHz (four stereo streams, so 375
// messages a second): one 1024-frame block of every stream framed for the wire on the sending
// side, and taken from the wire into the receiver's FIFO on the receiving side. The argument is
// the codec.
constexpr double kStreamRate = 96000.0;

void BM_SendPath(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    const auto ch = signal();
    std::vector<std::uint8_t> wire(encodedBytes(codec, kFrames));
    ImaState ima[kChannels / 2];
    QByteArray out;
    std::uint64_t sampleTime = 0;
    for (auto _ : state) {
        for (std::uint32_t p = 0; p < kChannels / 2; ++p) {
            const std::size_t bytes =
                encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(), kFrames, wire.data(), ima[p]);
            out.append(makeAudio(sampleTime, std::uint16_t(kFrames), codec, wire.data(), bytes));
        }
        sampleTime += kFrames;
        benchmark::DoNotOptimize(out.data());
        out.clear(); // as the socket takes it
    }
    state.SetLabel(formatName(std::uint32_t(codec)));
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->Arg(6);

// Streaming receiver sessions, one per stereo stream, and the stretch of wire each will read.
struct ReceivingEnd {
    static constexpr std::uint32_t kBlocks = 256;

    explicit ReceivingEnd(WireCodec codec) {
        const auto ch = signal();
        std::vector<std::uint8_t> wire(encodedBytes(codec, kFrames));
        for (std::uint32_t p = 0; p < kChannels / 2; ++p) {
            fifos.push_back(std::make_unique<koru::SpscFrameFifo>(1u << 16));
            sessions.push_back(std::make_unique<ReceiverSession>(*fifos.back(), "", &playRate));
            Hello hello;
            hello.format.rate = kStreamRate;
            hello.format.codec = codec;
            hello.format.formatIndex = std::uint16_t(codec);
            QByteArray reply;
            const QByteArray start = makeHello(hello) + makeResult(ResultCode::Ok);
            sessions.back()->feed(reinterpret_cast<const std::uint8_t*>(start.constData()),
                                  std::size_t(start.size()), reply);
            ImaState ima;
            QByteArray blocks;
            for (std::uint32_t b = 0; b < kBlocks; ++b) {
                const std::size_t bytes = encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(),
                                                 kFrames, wire.data(), ima);
                const QByteArray m = makeAudio(std::uint64_t(b) * kFrames, std::uint16_t(kFrames),
                                               codec, wire.data(), bytes);
                if (b == 0)
                    messageBytes = std::size_t(m.size());
                blocks += m;
            }
            streams.push_back(blocks);
        }
    }

    std::atomic<double> playRate{kStreamRate};
    std::vector<std::unique_ptr<koru::SpscFrameFifo>> fifos;
    std::vector<std::unique_ptr<ReceiverSession>> sessions;
    std::vector<QByteArray> streams;
    std::size_t messageBytes = 0;
};

void BM_ReceivePath(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    std::unique_ptr<ReceivingEnd> end;
    std::uint32_t block = ReceivingEnd::kBlocks;
    std::vector<float> l(1u << 16), r(1u << 16);
    float* drain[2] = {l.data(), r.data()};
    QByteArray reply;
    for (auto _ : state) {
        if (block == ReceivingEnd::kBlocks) {
            state.PauseTiming();
            end = std::make_unique<ReceivingEnd>(codec);
            block = 0;
            state.ResumeTiming();
        }
        for (std::uint32_t p = 0; p < kChannels / 2; ++p) {
            const auto* at = reinterpret_cast<const std::uint8_t*>(end->streams[p].constData()) +
                             std::size_t(block) * end->messageBytes;
            end->sessions[p]->feed(at, end->messageBytes, reply);
            if (end->fifos[p]->buffered() > 32768)
                end->fifos[p]->read(drain, 1u << 16);
        }
        ++block;
    }
    if (end && end->sessions[0]->state() != ReceiverSession::State::Streaming)
        state.SkipWithError(end->sessions[0]->reason().c_str());
    state.SetLabel(formatName(std::uint32_t(codec)));
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}
BENCHMARK(BM_ReceivePath)->Arg(0)->Arg(1)->Arg(6);

// From a 1024-frame push on the sender to those frames sitting decoded in the receiver's FIFO,
// over loopback TCP (network threads polling every 5 ms at most). The argument is the sender's
// rate; the receiver plays at 48 kHz, converting when they differ.
void BM_LoopbackLatency(benchmark::State& state) {
    const auto rate = double(state.range(0));
    NetSendUnit sender("KORU Net Send Bench", "127.0.0.1");
    sender.setSampleRate(rate);
    NetReceiveUnit receiver;
    receiver.setSampleRate(48000.0);
    receiver.connectTo("127.0.0.1", sender.port());
    while (receiver.status() != NetStatus::Connected)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<float> l(kFrames, 0.1f), r(kFrames, 0.1f);
    float* out[2] = {l.data(), r.data()};
    for (auto _ : state) {
        const auto before = receiver.buffered();
        const auto start = std::chrono::steady_clock::now();
        sender.push(l.data(), r.data(), kFrames);
        // The converter holds back a few frames of each block.
        const auto arrived = std::uint64_t(double(kFrames) * 48000.0 / rate) - 64;
        while (receiver.buffered() < before + arrived)
            std::this_thread::yield();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (receiver.buffered() > 32768)
            for (int i = 0; i < 28; ++i)
                receiver.render(out, kFrames);
    }
}
BENCHMARK(BM_LoopbackLatency)
    ->Arg(48000)
    ->Arg(44100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

} // namespace

BENCHMARK_MAIN();
