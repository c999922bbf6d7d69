// KORU's audio side as a start of the program makes it, for measuring what it costs on a real
// sound server: an engine capturing one input and, when asked, a signal generator playing into
// the default output (muted or sounding). It runs for the seconds given and prints nothing but
// its own process id; the caller measures this process and the server from /proc meanwhile.
//   audio_path_load SECONDS INPUT_UID [generator|muted]
// The back-end is the one KORU_AUDIO_API names (or found), as in the program.
#include "engine/KOAD.h"
#include "engine/KOAuxInSignalGenerator.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3 || arguments.size() > 4) {
        std::fprintf(stderr, "usage: audio_path_load SECONDS INPUT_UID [generator|muted]\n");
        return 2;
    }
    const double seconds = arguments.at(1).toDouble();
    const QString mode = arguments.size() == 4 ? arguments.at(3) : QString();
    koru::platform::DeviceRegistry devices(koru::platform::chooseAudioBackend());
    if (!devices.waitForFirstListing(std::chrono::seconds(10))) {
        std::fprintf(stderr, "no listing of the devices\n");
        return 1;
    }
    // A JACK server's ports appear a moment after it answers.
    std::uint32_t input = 0;
    for (int tries = 0; tries < 100 && input == 0; ++tries) {
        devices.refresh();
        input = devices.deviceForUID(arguments.at(2));
        if (input == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (input == 0) {
        std::fprintf(stderr, "no device %s\n", qPrintable(arguments.at(2)));
        return 1;
    }
    auto engine = std::make_unique<KOAD>(devices, input, 1024);
    engine->Start();
    std::unique_ptr<KOAuxInSignalGenerator> generator;
    if (!mode.isEmpty()) {
        generator = std::make_unique<KOAuxInSignalGenerator>(
            std::make_unique<koru::platform::AudioOutputUnit>(devices));
        generator->SetMute(mode == QStringLiteral("muted"));
        engine->AddAuxInput(generator.get());
    }
    std::printf("%d\n", int(getpid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (generator)
        engine->RemoveAuxInput(generator.get());
    engine->Stop();
    generator.reset();
    engine.reset();
    return 0;
}
