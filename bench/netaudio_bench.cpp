#include "netaudio/NetAudioCodec.h"
#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/SenderHandshake.h"
#include "netaudio/StreamResampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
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
// messages a second): one 1024-frame block of every stream framed and sealed for the wire on the
// sending side, and taken from the wire, checked and decoded into the receiver's FIFO on the
// receiving side. The argument is the codec.
constexpr double kStreamRate = 96000.0;

void BM_SendPath(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    const auto ch = signal();
    std::vector<std::uint8_t> wire(encodedBytes(codec, kFrames));
    ImaState ima[kChannels / 2];
    ChannelKey key{};
    std::vector<MessageSealer> sealers(kChannels / 2, MessageSealer(key));
    QByteArray out;
    std::uint64_t sampleTime = 0;
    for (auto _ : state) {
        for (std::uint32_t p = 0; p < kChannels / 2; ++p) {
            const std::size_t bytes =
                encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(), kFrames, wire.data(), ima[p]);
            const qsizetype at = out.size();
            out.append(makeAudio(sampleTime, std::uint16_t(kFrames), codec, wire.data(), bytes));
            sealers[p].seal(out, at);
        }
        sampleTime += kFrames;
        benchmark::DoNotOptimize(out.data());
        out.clear(); // as the socket takes it
    }
    state.SetLabel(formatName(std::uint32_t(codec)));
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->Arg(6);

// The tag alone, for one 1024-frame stereo message as each codec carries it: what the send and
// receive paths above pay four times a block.
void BM_MessageTag(benchmark::State& state) {
    const auto codec = WireCodec(state.range(0));
    const std::vector<std::uint8_t> message(kHeaderBytes + 12 + encodedBytes(codec, kFrames), 0x5a);
    ChannelKey key{};
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        const Tag tag = messageTag(key, sequence++, message.data(), message.size());
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetLabel(formatName(std::uint32_t(codec)));
    state.SetBytesProcessed(std::int64_t(state.iterations() * message.size()));
}
BENCHMARK(BM_MessageTag)->Arg(0)->Arg(1)->Arg(6);

// Streaming receiver sessions, one per stereo stream, after a real handshake each, and the
// stretch of sealed wire each will read.
struct ReceivingEnd {
    static constexpr std::uint32_t kBlocks = 256;

    explicit ReceivingEnd(WireCodec codec) {
        const auto ch = signal();
        std::vector<std::uint8_t> wire(encodedBytes(codec, kFrames));
        for (std::uint32_t p = 0; p < kChannels / 2; ++p) {
            fifos.push_back(std::make_unique<koru::SpscFrameFifo>(1u << 16));
            ReceiverSession& session = *sessions.emplace_back(
                std::make_unique<ReceiverSession>(*fifos.back(), "", &playRate));
            Hello hello;
            hello.format.rate = kStreamRate;
            hello.format.codec = codec;
            hello.format.formatIndex = std::uint16_t(codec);
            hello.name = "bench";
            PasswordKeyCache keys;
            SenderHandshake sender(hello, "", keys);
            QByteArray toReceiver = sender.hello();
            while (!toReceiver.isEmpty()) {
                QByteArray toSender;
                session.feed(reinterpret_cast<const std::uint8_t*>(toReceiver.constData()),
                             std::size_t(toReceiver.size()), toSender);
                toReceiver.clear();
                MessageReader reader;
                reader.append(reinterpret_cast<const std::uint8_t*>(toSender.constData()),
                              std::size_t(toSender.size()));
                while (auto m = reader.next())
                    sender.feed(*m, toReceiver);
            }
            MessageSealer sealer = sender.sealer();
            ImaState ima;
            QByteArray blocks;
            for (std::uint32_t b = 0; b < kBlocks; ++b) {
                const std::size_t bytes = encode(codec, ch[2 * p].data(), ch[2 * p + 1].data(),
                                                 kFrames, wire.data(), ima);
                const QByteArray m = sealer.sealed(makeAudio(
                    std::uint64_t(b) * kFrames, std::uint16_t(kFrames), codec, wire.data(), bytes));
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

// The threads of this process, and the CPU time the named ones have had.
std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

std::uint64_t cpuNanoseconds(const std::set<int>& ids) {
    std::uint64_t total = 0;
    for (const int id : ids) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        std::uint64_t onCpu = 0;
        if (in >> onCpu)
            total += onCpu;
    }
    return total;
}

std::set<int> minus(const std::set<int>& a, const std::set<int>& b) {
    std::set<int> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// The whole network threads in real time at eight channels, 96 kHz: four senders and four
// receivers over loopback, the audio pushed and played at its rate for a few seconds, in the
// default format (32-bit float, the most bytes to tag). Reports the CPU time the senders' and
// the receivers' network threads take per second of audio, and what of it the message tags
// take (each direction's tags per second of audio, timed apart).
void BM_NetworkThreads(benchmark::State& state) {
    constexpr int kStreams = kChannels / 2;
    constexpr double kSeconds = 4.0;
    { NetSendUnit warmUp("KORU Net Send Threads Warm-up", "127.0.0.1"); } // shared helper threads
    const auto idle = threadIds();
    std::vector<std::unique_ptr<NetSendUnit>> senders;
    for (int p = 0; p < kStreams; ++p) {
        senders.push_back(std::make_unique<NetSendUnit>(
            "KORU Net Send Threads " + std::to_string(p), "127.0.0.1"));
        senders.back()->setSampleRate(kStreamRate);
    }
    const auto sendThreads = minus(threadIds(), idle);
    std::vector<std::unique_ptr<NetReceiveUnit>> receivers;
    for (int p = 0; p < kStreams; ++p) {
        receivers.push_back(std::make_unique<NetReceiveUnit>());
        receivers.back()->setSampleRate(kStreamRate);
        receivers.back()->connectTo("127.0.0.1", senders[std::size_t(p)]->port());
    }
    const auto receiveThreads = minus(minus(threadIds(), idle), sendThreads);
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& r : receivers)
        while (r->status() != NetStatus::Connected && std::chrono::steady_clock::now() < connectBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto ch = signal();
    std::vector<float> l(kFrames), r(kFrames);
    float* out[2] = {l.data(), r.data()};
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(kFrames) / kStreamRate));
    double sendCpu = 0.0, receiveCpu = 0.0, seconds = 0.0;
    std::uint64_t underflows = 0;
    for (auto _ : state) {
        const std::uint64_t send0 = cpuNanoseconds(sendThreads);
        const std::uint64_t receive0 = cpuNanoseconds(receiveThreads);
        auto next = std::chrono::steady_clock::now();
        const int blocks = int(kSeconds * kStreamRate / kFrames);
        for (int b = 0; b < blocks; ++b) {
            for (int p = 0; p < kStreams; ++p)
                senders[std::size_t(p)]->push(ch[2 * std::size_t(p)].data(),
                                              ch[2 * std::size_t(p) + 1].data(), kFrames);
            for (const auto& receiver : receivers)
                receiver->render(out, kFrames);
            next += period;
            std::this_thread::sleep_until(next);
        }
        sendCpu += double(cpuNanoseconds(sendThreads) - send0) * 1e-6;
        receiveCpu += double(cpuNanoseconds(receiveThreads) - receive0) * 1e-6;
        seconds += double(blocks) * double(kFrames) / kStreamRate;
    }
    for (const auto& receiver : receivers)
        underflows += receiver->underflows();
    // What the tags take of that: every message is tagged once by its sender and checked once by
    // its receiver, one 1024-frame message per stream and block.
    const std::vector<std::uint8_t> message(
        kHeaderBytes + 12 + encodedBytes(WireCodec::Float32, kFrames), 0x5a);
    const ChannelKey key{};
    constexpr int kTags = 4000;
    for (int i = 0; i < kTags; ++i) { // warm: the network threads tag at full speed too
        const Tag tag = messageTag(key, std::uint64_t(i), message.data(), message.size());
        benchmark::DoNotOptimize(tag.data());
    }
    const auto tagStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kTags; ++i) {
        const Tag tag = messageTag(key, std::uint64_t(i), message.data(), message.size());
        benchmark::DoNotOptimize(tag.data());
    }
    const double tagMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tagStart)
            .count() /
        kTags;
    const double tagMsPerSecond = tagMs * kStreams * kStreamRate / kFrames;
    state.counters["send_ms_per_s"] = sendCpu / seconds;
    state.counters["receive_ms_per_s"] = receiveCpu / seconds;
    state.counters["tag_ms_per_s"] = tagMsPerSecond;
    state.counters["tag_share_of_send_%"] = 100.0 * tagMsPerSecond / (sendCpu / seconds);
    state.counters["tag_share_of_receive_%"] = 100.0 * tagMsPerSecond / (receiveCpu / seconds);
    state.counters["send_threads"] = double(sendThreads.size());
    state.counters["receive_threads"] = double(receiveThreads.size());
    state.counters["underflows"] = double(underflows);
}
BENCHMARK(BM_NetworkThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
