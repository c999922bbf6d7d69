#include "platform/audio/AudioBackend.h"

#include "platform/dispatch/ThreadEntry.h"

#include <QByteArray>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace koru::platform {

namespace {

// Whether a server listens on the socket. Never waits: a server that is stopped or busy while
// clients queue up fills its queue of connections, and a blocking connect then waits until it
// takes one; a full queue still means a server is there.
bool unixSocketAnswers(const QByteArray& path) {
    if (path.isEmpty() || path.size() >= int(sizeof(sockaddr_un::sun_path)))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return ok;
}

// The few libjack entry points the probe needs, found at run time: the library is whichever one
// this process is linked against (PipeWire's under pw-jack), and whether it is PipeWire's shows
// in where the symbols come from.
using JackClientOpen = void* (*)(const char* name, int options, int* status, ...);
using JackClientClose = int (*)(void* client);
constexpr int kJackNoStartServer = 0x01;

struct JackLibrary {
    JackClientOpen open = nullptr;
    JackClientClose close = nullptr;
    bool pipewire = false;
};

const JackLibrary& jackLibrary() {
    static const JackLibrary library = [] {
        JackLibrary found;
        void* handle = ::dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!handle)
            handle = ::dlopen("libjack.so.0", RTLD_NOW);
        if (!handle)
            return found; // kept open for good: RtAudio uses it
        found.open = reinterpret_cast<JackClientOpen>(::dlsym(handle, "jack_client_open"));
        found.close = reinterpret_cast<JackClientClose>(::dlsym(handle, "jack_client_close"));
        Dl_info where{};
        if (found.open && ::dladdr(reinterpret_cast<void*>(found.open), &where) && where.dli_fname)
            found.pipewire = std::strstr(where.dli_fname, "pipewire") != nullptr;
        return found;
    }();
    return library;
}

// PipeWire's socket, where its own client library looks for it.
QByteArray pipewireSocketPath() {
    QByteArray remote = qgetenv("PIPEWIRE_REMOTE");
    if (remote.isEmpty())
        remote = "pipewire-0";
    if (remote.startsWith('/'))
        return remote;
    QByteArray folder = qgetenv("PIPEWIRE_RUNTIME_DIR");
    if (folder.isEmpty())
        folder = qgetenv("XDG_RUNTIME_DIR");
    if (folder.isEmpty())
        folder = qgetenv("USERPROFILE");
    return folder.isEmpty() ? QByteArray() : folder + '/' + remote;
}

// One client opened and closed on a thread of its own. A stalled server accepts the connection
// and then never answers, so the caller gives up after a while and the thread is left to finish
// on its own; until it does, later probes answer "no server" at once rather than pile up.
struct ClientProbe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool opened = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

constexpr auto kClientProbeLimit = std::chrono::seconds(2);

bool jackClientOpens(const JackLibrary& library) {
    // Never destroyed: a probe thread may outlive main().
    static auto* lastMutex = new std::mutex;
    static auto* last = new std::shared_ptr<ClientProbe>;
    std::shared_ptr<ClientProbe> probe;
    {
        std::lock_guard lock(*lastMutex);
        if (*last) {
            std::lock_guard probeLock((*last)->mutex);
            if (!(*last)->finished) {
                if (std::chrono::steady_clock::now() - (*last)->started >= kClientProbeLimit)
                    return false;
                probe = *last; // another caller's probe is under way: share its answer
            }
        }
        if (!probe) {
            probe = std::make_shared<ClientProbe>();
            *last = probe;
            try {
                std::thread([probe, library] {
                    const auto answer = [&](bool opened) {
                        {
                            std::lock_guard lock(probe->mutex);
                            probe->finished = true;
                            probe->opened = opened;
                        }
                        probe->done.notify_all();
                    };
                    runThreadBody(
                        "JACK probe",
                        [&] {
                            int status = 0;
                            void* client = library.open("koru-probe", kJackNoStartServer, &status);
                            if (client)
                                library.close(client);
                            answer(client != nullptr);
                        },
                        // A probe that failed found no server to answer.
                        [&](const std::string&) { answer(false); });
                }).detach();
            } catch (const std::system_error&) {
                std::lock_guard probeLock(probe->mutex);
                probe->finished = true; // no thread to ask with: no answer, so no server
            }
        }
    }
    std::unique_lock lock(probe->mutex);
    probe->done.wait_until(lock, probe->started + kClientProbeLimit,
                           [&] { return probe->finished; });
    return probe->finished && probe->opened;
}

} // namespace

bool pulseServerAnswers() {
    QByteArray server = qgetenv("PULSE_SERVER");
    if (server.startsWith("unix:"))
        return unixSocketAnswers(server.mid(5));
    if (!server.isEmpty())
        return true; // a network server: let the client library find out
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    return unixSocketAnswers(runtime + "/pulse/native");
}

bool jackServerRunning() {
    QByteArray name = qgetenv("JACK_DEFAULT_SERVER");
    if (name.isEmpty())
        name = "default";
    const QByteArray path =
        "/dev/shm/jack_" + name + "_" + QByteArray::number(unsigned(::getuid())) + "_0";
    struct stat file {};
    if (::stat(path.constData(), &file) == 0)
        return unixSocketAnswers(path);
    // PipeWire's JACK library makes no such file; only a client can tell whether it answers.
    // jackd's library is never asked: opening a client while RtAudio is still closing a stream
    // whose server died deadlocks inside it.
    const JackLibrary& library = jackLibrary();
    if (!library.pipewire || !library.open || !library.close)
        return false;
    if (!unixSocketAnswers(pipewireSocketPath()))
        return false;
    return jackClientOpens(library);
}

bool jackLibraryIsPipeWire() {
    return jackLibrary().pipewire;
}

QString audioBackendName(AudioBackend backend) {
    switch (backend) {
    case AudioBackend::Pulse:
        return QStringLiteral("pulse");
    case AudioBackend::Jack:
        return QStringLiteral("jack");
    case AudioBackend::Alsa:
        return QStringLiteral("alsa");
    case AudioBackend::Virtual:
        break;
    }
    return QStringLiteral("virtual");
}

AudioBackend audioBackendFromName(const QString& name, AudioBackend automatic) {
    const QString key = name.trimmed().toLower();
    for (AudioBackend backend :
         {AudioBackend::Virtual, AudioBackend::Pulse, AudioBackend::Jack, AudioBackend::Alsa}) {
        if (key == audioBackendName(backend))
            return backend;
    }
    return automatic;
}

AudioBackend chooseAudioBackend() {
    const QString requested = qEnvironmentVariable("KORU_AUDIO_API");
    const AudioBackend explicitChoice = audioBackendFromName(requested, AudioBackend::Virtual);
    if (audioBackendName(explicitChoice) == requested.trimmed().toLower())
        return explicitChoice;
    if (pulseServerAnswers())
        return AudioBackend::Pulse;
    if (jackServerRunning())
        return AudioBackend::Jack;
    return AudioBackend::Alsa;
}

} // namespace koru::platform
