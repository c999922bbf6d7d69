#pragma once

#include <QString>

namespace koru::platform {

// Which sound system the real devices come from. The virtual devices are listed whatever it is.
enum class AudioBackend { Virtual, Pulse, Jack, Alsa };

// KORU_AUDIO_API = virtual | pulse | jack | alsa; unset or anything else picks automatically:
// PulseAudio (or PipeWire's server) when one answers, else JACK when a server runs, else ALSA.
AudioBackend chooseAudioBackend();
AudioBackend audioBackendFromName(const QString& name, AudioBackend automatic);

// "virtual", "pulse", "jack", "alsa": the prefix of device UIDs.
QString audioBackendName(AudioBackend backend);

// Whether a server listens on its socket; the answer comes at once, a stopped server's too (it
// still counts as there). Neither calls a client library when no server is there, so a machine
// without one sees no library chatter on stderr.
bool pulseServerAnswers();
// jackd: its socket file answers. PipeWire's JACK library (under pw-jack), which makes no such
// file: PipeWire's socket answers and a client opens there within two seconds (a stalled server
// counts as none).
bool jackServerRunning();
// Whether the JACK library this process uses is PipeWire's (under pw-jack).
bool jackLibraryIsPipeWire();

} // namespace koru::platform
