// Pink noise at about -12 dBFS RMS on two channels, for measuring analysers side by side on the
// same signal. As a JACK client it offers two output ports flagged physical and terminal, so the
// client is listed as a capture device, as a sound card's would be; with --stdout it writes the
// same noise as interleaved 32-bit float, 48 kHz, to standard output for pacat to pace.
//   jack_pink_noise [--name NAME]   a JACK client (server from JACK_DEFAULT_SERVER), until SIGTERM
//   jack_pink_noise --stdout        raw float stereo until the pipe closes
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// White noise from a xorshift generator, shaped by a three-pole pink filter (within about
// ±0.5 dB of -3 dB per octave from 10 Hz up), scaled to -12 dBFS RMS.
class PinkNoise {
public:
    explicit PinkNoise(std::uint32_t seed) : mState(seed ? seed : 1u) {}

    float next() {
        const float white = whiteSample();
        mB0 = 0.99765f * mB0 + white * 0.0990460f;
        mB1 = 0.96300f * mB1 + white * 0.2965164f;
        mB2 = 0.57000f * mB2 + white * 1.0526913f;
        const float pink = kGain * (mB0 + mB1 + mB2 + white * 0.1848f);
        return pink > 1.0f ? 1.0f : (pink < -1.0f ? -1.0f : pink);
    }

private:
    // The filter's output for uniform white noise in [-1, 1) has an RMS of about 1.74; this
    // brings it to 0.25 (-12 dBFS). The rare peak past full scale is clipped, as a converter
    // would.
    static constexpr float kGain = 0.1445f;

    float whiteSample() {
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        return float(mState) * (2.0f / 4294967296.0f) - 1.0f;
    }

    std::uint32_t mState;
    float mB0 = 0.0f, mB1 = 0.0f, mB2 = 0.0f;
};

constexpr int kChannels = 2;

struct Client {
    std::array<jack_port_t*, kChannels> ports{};
    std::array<PinkNoise, kChannels> noise{PinkNoise(0x1234567u), PinkNoise(0x89abcdefu)};
};

int process(jack_nframes_t frames, void* context) {
    auto& client = *static_cast<Client*>(context);
    for (int c = 0; c < kChannels; ++c) {
        auto* out = static_cast<float*>(jack_port_get_buffer(client.ports[c], frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            out[i] = client.noise[c].next();
    }
    return 0;
}

std::atomic<bool> quit{false};

void requestQuit(int) {
    quit.store(true);
}

int runJackClient(const std::string& name) {
    jack_status_t status{};
    jack_client_t* jack = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (jack == nullptr) {
        std::fprintf(stderr, "jack_pink_noise: no JACK server answered (status 0x%x)\n",
                     unsigned(status));
        return 1;
    }
    Client client;
    for (int c = 0; c < kChannels; ++c) {
        const std::string port = "capture_" + std::to_string(c + 1);
        client.ports[c] =
            jack_port_register(jack, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                               JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0);
        if (client.ports[c] == nullptr) {
            std::fprintf(stderr, "jack_pink_noise: the server refused the port %s\n", port.c_str());
            jack_client_close(jack);
            return 1;
        }
    }
    jack_set_process_callback(jack, &process, &client);
    if (jack_activate(jack) != 0) {
        std::fprintf(stderr, "jack_pink_noise: the client could not be activated\n");
        jack_client_close(jack);
        return 1;
    }
    std::signal(SIGTERM, &requestQuit);
    std::signal(SIGINT, &requestQuit);
    // The signal handler only sets the flag; pause() returns for each signal delivered.
    while (!quit.load())
        pause();
    jack_client_close(jack);
    return 0;
}

int writeToStdout() {
    std::array<PinkNoise, kChannels> noise{PinkNoise(0x1234567u), PinkNoise(0x89abcdefu)};
    std::array<float, 1024 * kChannels> block{};
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        for (std::size_t i = 0; i < block.size(); i += kChannels)
            for (int c = 0; c < kChannels; ++c)
                block[i + std::size_t(c)] = noise[std::size_t(c)].next();
        const auto* bytes = reinterpret_cast<const char*>(block.data());
        std::size_t left = sizeof block;
        while (left > 0) {
            const ssize_t written = ::write(STDOUT_FILENO, bytes, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return 0; // the reader went
            bytes += written;
            left -= std::size_t(written);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string name = "pink_noise";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--stdout")
            return writeToStdout();
        if (argument == "--name" && i + 1 < argc) {
            name = argv[++i];
            continue;
        }
        std::fprintf(stderr, "usage: jack_pink_noise [--name NAME] | --stdout\n");
        return 2;
    }
    return runJackClient(name);
}
