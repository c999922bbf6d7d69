#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/JackStream.h"
#include "platform/audio/RealtimeScheduling.h"

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/ThreadScheduling.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using koru::platform::AudioBackend;
using koru::platform::AudioInputUnit;
using koru::platform::DeviceRegistry;

namespace {

// A JACK server of this test's own, on the dummy driver (no sound card needed), under a name
// no other server on the machine uses while it runs.
class JackServer : public ::testing::Test {
protected:
    static constexpr int kRate = 48000;
    static constexpr int kPeriod = 256;
    static constexpr int kNames = 4;

    void SetUp() override {
        const QString jackd = QStandardPaths::findExecutable(QStringLiteral("jackd"));
        if (jackd.isEmpty())
            GTEST_SKIP() << "jackd is not installed: the JACK back-end is not tested";
        m_previousServer = qgetenv("JACK_DEFAULT_SERVER");
        const QString name = takeName();
        ASSERT_FALSE(name.isEmpty())
            << "all " << kNames << " JACK test servers' names stayed in use for 5 minutes";
        qputenv("JACK_DEFAULT_SERVER", name.toUtf8());
        m_name = name;
        startServer(name);
    }

    // Whether the server runs its threads real-time (as root here, or with a real-time limit).
    virtual bool realtime() const { return false; }

    void startServer(const QString& name) {
        const QString jackd = QStandardPaths::findExecutable(QStringLiteral("jackd"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
        // A test process that dies mid-test takes its server along: a jackd left behind keeps
        // its entry in the shared registry, and a full registry turns later servers away.
        const QStringList scheduling = realtime()
                                           ? QStringList{"--realtime", "--realtime-priority", "10"}
                                           : QStringList{"--no-realtime"};
        ASSERT_TRUE(m_server.start(
            jackd,
            scheduling + QStringList{"-n", name, "-d", "dummy", "-r", QString::number(kRate), "-p",
                                     QString::number(kPeriod), "-C", "2", "-P", "2"},
            environment, {.keepErrors = true, .deathSignal = SIGTERM}))
            << "jackd did not start";
        // A margin for a busy machine: a server of the dummy driver answers within a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!koru::platform::jackServerRunning()) {
            ASSERT_TRUE(m_server.running()) << "jackd ended: " << m_server.output().toStdString();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "jackd never answered";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TearDown() override {
        stopServer();
        if (m_previousServer.isNull())
            qunsetenv("JACK_DEFAULT_SERVER");
        else
            qputenv("JACK_DEFAULT_SERVER", m_previousServer);
        if (m_nameLock >= 0)
            ::close(m_nameLock); // the name is free for the next test
    }

    // JACK keeps one list of at most eight servers for the whole machine, and frees the entry of
    // a server that ended without leaving it only when a server of the same name starts. A name
    // of this process's own left one such entry behind for every server that was killed, until
    // no server could start at all ("Too many servers already active", seen). Names of a small
    // set, each held by a lock beside the list while a test runs its server, are taken again by
    // the next run, which reclaims what a killed server left. Runs side by side may hold every
    // name for a while; a test's name is free the moment it ends, so this waits for one.
    QString takeName() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (;;) {
            for (int slot = 0; slot < kNames; ++slot) {
                const std::string lock = "/dev/shm/koru-test-jack-" + std::to_string(::getuid()) +
                                         "-" + std::to_string(slot);
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0)
                    continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    m_nameLock = fd;
                    return QStringLiteral("koru-test-jack-%1").arg(slot);
                }
                ::close(fd);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // A server told to quit while a client is still leaving waits out its own 5 s timeout
    // first. Killed, it would keep its entry in the shared registry, which is never reclaimed
    // under another server's name: after a few runs no server could start on the machine.
    void stopServer() { m_server.stop(20000); }

    // The server's capture ports appear a moment after its socket answers.
    static std::uint32_t waitForCaptureDevice(DeviceRegistry& registry) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            registry.refresh();
            for (const auto& info : registry.devices()) {
                if (!info.isVirtual() && info.hasInputs() && info.uid.startsWith("jack:"))
                    return info.id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    koru::test::ChildProcess m_server;
    QByteArray m_previousServer;
    QString m_name;
    int m_nameLock = -1; // held while the server runs under the name
};

// Counts what the unit hands on; checks every block's size on the audio thread.
struct BlockCounter {
    AudioInputUnit* unit = nullptr;
    std::atomic<int> blocks{0};
    std::atomic<int> wrongSize{0};
    std::atomic<int> renderErrors{0};
    float storage[2][1024] = {};
    AudioBuffer buffers[2];
    AudioBufferList list{2, buffers};

    static OSStatus inputProc(void* refCon, AudioUnitRenderActionFlags* flags,
                              const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                              AudioBufferList*) {
        auto* self = static_cast<BlockCounter*>(refCon);
        for (int c = 0; c < 2; ++c)
            self->buffers[c] = {1, sizeof self->storage[c], self->storage[c]};
        if (frames != 1024)
            ++self->wrongSize;
        if (self->unit->render(flags, time, bus, frames, &self->list) != noErr)
            ++self->renderErrors;
        ++self->blocks;
        return noErr;
    }

    // `on` started on a device, counting its blocks here.
    void startOn(AudioInputUnit& on, std::uint32_t device) {
        unit = &on;
        const AURenderCallbackStruct callback{&BlockCounter::inputProc, this};
        ASSERT_EQ(on.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &device, sizeof device),
                  noErr);
        ASSERT_EQ(on.setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global,
                                 0, &callback, sizeof callback),
                  noErr);
        ASSERT_EQ(on.initialize(), noErr);
        ASSERT_EQ(on.start(), noErr);
    }
};

// The first thread of this process named `name` that runs real-time; nothing while none does.
std::optional<koru::test::ThreadScheduling> realtimeThread(const std::string& name) {
    for (const auto& thread : koru::test::threadsOf(::getpid())) {
        if (thread.name == name && thread.priority > 0)
            return thread;
    }
    return std::nullopt;
}

} // namespace

TEST_F(JackServer, CapturesInWholeBlocksAtRealTimePace) {
    DeviceRegistry registry(AudioBackend::Jack);
    const std::uint32_t device = waitForCaptureDevice(registry);
    ASSERT_NE(device, 0u) << "the JACK server's capture ports are not listed";
    EXPECT_EQ(registry.device(device)->inputChannels, 2u);
    EXPECT_EQ(registry.device(device)->uid, "jack:system");
    EXPECT_EQ(registry.setNominalSampleRate(device, 44100.0), kAudioDeviceUnsupportedFormatError)
        << "JACK runs at its server's rate only";

    AudioInputUnit unit(registry);
    BlockCounter counter;
    ASSERT_NO_FATAL_FAILURE(counter.startOn(unit, device));

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(koru::test::spinUntil([&] { return counter.blocks.load() >= 40; }, 10000))
        << "only " << counter.blocks.load() << " blocks arrived";
    // Known once the client has joined the server, which happens off the caller's thread.
    EXPECT_EQ(unit.devicePeriodFrames(), std::uint32_t(kPeriod)) << "JACK's own period";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // 40 blocks of 1024 frames at 48 kHz are 0.853 s of audio.
    EXPECT_GT(seconds, 0.6);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(counter.wrongSize.load(), 0);
    EXPECT_EQ(counter.renderErrors.load(), 0);
    // The server library's process thread carries its role, not the opening thread's name.
    std::vector<std::string> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            threads.push_back(name);
    }
    EXPECT_NE(std::find(threads.begin(), threads.end(), "JACK capture"), threads.end());
    EXPECT_EQ(std::find(threads.begin(), threads.end(), "JACK open"), threads.end());
    // Beside a server without real time none of ours asks for it, though the process thread's
    // first cycle may come before its stream has finished opening.
    EXPECT_FALSE(realtimeThread("JACK capture"));
    EXPECT_FALSE(realtimeThread("Audio engine"));
    // The server's period is a quarter of a block: the engine thread is woken once a block is
    // whole, not at every period. (A wake may come just before its block is counted.)
    const std::uint64_t wakeUps = unit.engineWakeUps();
    EXPECT_LE(wakeUps, std::uint64_t(counter.blocks.load()) + 2);
    double rate = 0;
    std::uint32_t size = sizeof rate;
    unit.getProperty(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0, &rate,
                     &size);
    EXPECT_EQ(rate, double(kRate));
    unit.stop();
}

namespace {

// A server that runs its threads real-time, as a user's studio machine does.
class RealtimeJackServer : public JackServer {
protected:
    bool realtime() const override { return true; }
};

} // namespace

// The engine asks to run just below the priority the server gives its clients, at which the
// library's process thread runs: a long engine pass never holds up that thread, nor the server
// above it.
TEST_F(RealtimeJackServer, TheEngineRunsJustBelowThePriorityTheServerGivesItsClients) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker's build asks for no real-time scheduling";
#endif
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("koru-test-priority", JackNoStartServer, &status);
    ASSERT_NE(probe, nullptr) << "status " << status;
    const int clients = jack_client_real_time_priority(probe);
    jack_client_close(probe);
    if (clients < 1)
        GTEST_SKIP() << "the JACK server could not run real-time here";

    DeviceRegistry registry(AudioBackend::Jack);
    const std::uint32_t device = waitForCaptureDevice(registry);
    ASSERT_NE(device, 0u) << "the JACK server's capture ports are not listed";
    AudioInputUnit unit(registry);
    BlockCounter counter;
    ASSERT_NO_FATAL_FAILURE(counter.startOn(unit, device));
    ASSERT_TRUE(koru::test::spinUntil([&] { return counter.blocks.load() >= 10; }, 10000));

    std::optional<koru::test::ThreadScheduling> engine;
    koru::test::spinUntil([&] { return (engine = realtimeThread("Audio engine")).has_value(); },
                          10000);
    if (!engine) {
        const auto outcome = koru::platform::RealtimeScheduling::shared().outcome("audio engine");
        ASSERT_TRUE(outcome && !outcome->granted())
            << "the engine thread was granted real time, yet does not run so";
        unit.stop();
        GTEST_SKIP() << "real time is not granted here: " << outcome->reason;
    }
    const auto process = realtimeThread("JACK capture");
    ASSERT_TRUE(process) << "the library's process thread does not run real-time";
    EXPECT_EQ(process->priority, clients);
    EXPECT_EQ(engine->priority, std::max(clients - 1, 1));
    EXPECT_EQ(engine->policy, SCHED_FIFO);
    EXPECT_EQ(counter.renderErrors.load(), 0);
    unit.stop();
}

namespace {

// A client of the test's own beside ours: counts the clients named like our listing's that join
// the graph, and offers a device of its own when asked (ports that call themselves physical).
class GraphWatcher {
public:
    GraphWatcher() {
        jack_status_t status{};
        m_client = jack_client_open("koru-test-watcher", JackNoStartServer, &status);
        if (!m_client)
            return;
        jack_set_client_registration_callback(m_client, &GraphWatcher::clientRegistered, this);
        if (jack_activate(m_client) != 0) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    ~GraphWatcher() {
        if (m_client)
            jack_client_close(m_client);
    }
    bool valid() const { return m_client != nullptr; }

    // The listing clients that joined, once every notice up to now has arrived: the server
    // tells of clients in order, so a marker client's arrival closes the count.
    std::optional<int> listingClientsJoined() {
        const int markersBefore = m_markers.load();
        jack_status_t status{};
        jack_client_t* marker = jack_client_open("koru-test-marker", JackNoStartServer, &status);
        if (!marker)
            return std::nullopt;
        jack_client_close(marker);
        if (!koru::test::spinUntil([&] { return m_markers.load() > markersBefore; }, 10000))
            return std::nullopt;
        return m_listings.load();
    }

    bool offerDevice() {
        m_port = jack_port_register(m_client, "capture_1", JACK_DEFAULT_AUDIO_TYPE,
                                    JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0);
        return m_port != nullptr;
    }
    bool withdrawDevice() { return jack_port_unregister(m_client, m_port) == 0; }

private:
    static void clientRegistered(const char* name, int joined, void* context) {
        auto* self = static_cast<GraphWatcher*>(context);
        if (!joined)
            return;
        if (std::strncmp(name, "KORU devices", 12) == 0)
            ++self->m_listings;
        else if (std::strncmp(name, "koru-test-marker", 16) == 0)
            ++self->m_markers;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    std::atomic<int> m_listings{0};
    std::atomic<int> m_markers{0};
};

bool listsDevice(const std::string& name, std::uint32_t inputs) {
    const auto devices = koru::platform::enumerateJackDevices();
    return devices && std::any_of(devices->begin(), devices->end(), [&](const auto& d) {
               return d.name == name && d.inputChannels == inputs;
           });
}

} // namespace

// The device poll lists through one client of its own that stays open: every client that joins
// or leaves has the server rebuild its graph. Ports registered or gone reach the next listing
// once the server has told of them, and after the server has gone and come back, the listing
// joins the new one.
TEST_F(JackServer, DevicesAreListedThroughOneClientThatFollowsThePortsAndTheServer) {
    // The first listing lets go of a client an earlier server of this process left behind.
    ASSERT_TRUE(koru::test::spinUntil([] { return listsDevice("system", 2); }, 10000));
    auto watcher = std::make_unique<GraphWatcher>();
    ASSERT_TRUE(watcher->valid());
    for (int listing = 0; listing < 5; ++listing)
        ASSERT_TRUE(listsDevice("system", 2));
    EXPECT_EQ(watcher->listingClientsJoined(), std::optional<int>(0)) << "none joined again";

    ASSERT_TRUE(watcher->offerDevice());
    EXPECT_TRUE(koru::test::spinUntil([] { return listsDevice("koru-test-watcher", 1); }, 10000));
    ASSERT_TRUE(watcher->withdrawDevice());
    EXPECT_TRUE(koru::test::spinUntil([] { return !listsDevice("koru-test-watcher", 1); }, 10000));
    watcher.reset();

    stopServer();
    EXPECT_TRUE(koru::test::spinUntil(
        [] {
            const auto devices = koru::platform::enumerateJackDevices();
            return devices && devices->empty();
        },
        10000));
    ASSERT_NO_FATAL_FAILURE(startServer(m_name));
    EXPECT_TRUE(koru::test::spinUntil([] { return listsDevice("system", 2); }, 10000));
}

// The device stays the user's, away: its time line goes on, and nothing else is measured as it.
TEST_F(JackServer, ServerThatGoesAwayIsReportedOnceAndItsDeviceAwaited) {
    DeviceRegistry registry(AudioBackend::Jack);
    const std::uint32_t device = waitForCaptureDevice(registry);
    ASSERT_NE(device, 0u) << "the JACK server's capture ports are not listed";
    AudioInputUnit unit(registry);
    QStringList failures;
    unit.setFailureHandler([&](std::uint32_t, const QString& reason) { failures << reason; });
    unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                     sizeof device);
    ASSERT_EQ(unit.initialize(), noErr);
    ASSERT_EQ(unit.start(), noErr);

    stopServer();
    // Whichever notices first, the stream's error report or the next poll of the list.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] {
            registry.refresh();
            unit.checkDevice();
            return unit.isAway();
        },
        30000));
    EXPECT_EQ(failures.size(), 1) << failures.join(" / ").toStdString();
    EXPECT_EQ(unit.currentDevice(), device);
    EXPECT_TRUE(unit.isRunning());
    unit.stop();
}
