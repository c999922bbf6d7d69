// Writes a session file that opens one spectrum analyser window of a given size and FFT size on
// a given input device, for starting the real program on a measurement without a human. The
// window's entry is the program's own: a controller is made and asked for its dictionary, so the
// file keeps up with whatever the analyser saves.
//   spectrum_session FILE FFT_SIZE DEVICE_UID [WIDTH HEIGHT]
//     FFT_SIZE 0 keeps the analyser's default size; WIDTH x HEIGHT default 1000 x 600.
#include "analysers/ui/KOFFTController.h"
#include "engine/AudioSettingsDictionary.h"
#include "framework/AudioDeviceForwarder.h"
#include "platform/plist/PropertyList.h"
#include "shell/Session.h"
#include "window_cpu.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // The controller is only asked for its dictionary: no screen, and no sound server probed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KORU_AUDIO_API", "virtual", 1);
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 4 && arguments.size() != 6) {
        std::fprintf(stderr, "usage: spectrum_session FILE FFT_SIZE DEVICE_UID [WIDTH HEIGHT]\n");
        return 2;
    }
    bool sizeRead = false;
    const uint fftSize = arguments.at(2).toUInt(&sizeRead);
    const int width = arguments.size() == 6 ? arguments.at(4).toInt() : 1000;
    const int height = arguments.size() == 6 ? arguments.at(5).toInt() : 600;
    if (!sizeRead || width <= 0 || height <= 0) {
        std::fprintf(stderr, "spectrum_session: the sizes are positive numbers\n");
        return 2;
    }

    koru::framework::AudioDeviceForwarder instruments(koru::bench::programAudioDevice());
    koru::bench::Delegate delegate;
    auto window = KOInstrumentController::create<KOFFTController>(
        instruments, KOFFTController::kNibName, nullptr, &delegate);
    if (fftSize != 0)
        window->setFFTSizeOfModel(*window->selectedFFTModel(), fftSize);
    window->instrumentWindow()->resize(width, height);
    window->instrumentWindow()->show();

    koru::AudioSettingsDictionary audio;
    audio.uid = arguments.at(3);
    const QVariantMap session{
        {koru::Session::kActiveInstrumentsKey, QVariantList{window->dictionaryRepresentation()}},
        {koru::Session::kAudioDeviceSettingsKey, audio.write()},
        // Only the analyser's window is on the screen.
        {koru::Session::kMainWindowVisibleKey, 0}};
    window->instrumentWindow()->hide();
    if (!koru::platform::PropertyList::write(arguments.at(1), session,
                                             koru::platform::PlistFormat::Xml)) {
        std::fprintf(stderr, "spectrum_session: %s could not be written\n",
                     qPrintable(arguments.at(1)));
        return 1;
    }
    return 0;
}
