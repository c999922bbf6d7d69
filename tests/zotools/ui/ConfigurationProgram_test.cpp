/*
 * Tests that a hardware device's configuration program is its sound server's mixer, found by
 * looking it up on PATH. FakePrograms points PATH at a temporary folder of shell scripts that each
 * write a marker file when run. Each case can then check which program was named, whether a path
 * and icon were offered, and which scripts actually started. The cases cover PulseAudio and JACK
 * with and without their mixer, ALSA, and a virtual input, each against a registry holding one
 * card named Line.
 */
#include "../HardwareTestSupport.h"

#include "support/TestSupport.h"
#include "zotools/ZOAudioHardwareDevice.h"
#include "zotools/ui/ConfigurationApplicationIcon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using koru::platform::AudioBackend;
using koru::platform::DeviceRegistry;

// A PATH of the test's own holding stand-ins for the mixers; each leaves a mark when started.
class FakePrograms {
public:
    // The old PATH is saved so the destructor can restore it; meanwhile every lookup sees only the
    // temporary folder.
    FakePrograms() : mPath(qgetenv("PATH")) { qputenv("PATH", mFolder.path().toUtf8()); }
    ~FakePrograms() { qputenv("PATH", mPath); }
    void install(const QString& name) {
        QFile program(QDir(mFolder.path()).filePath(name));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        // The script writes to an absolute marker path, so it works from whatever directory the
        // launched process runs in.
        program.write(
            QStringLiteral("#!/bin/sh\necho started > \"%1\"\n").arg(markOf(name)).toUtf8());
        program.close();
        // Without the owner's execute bit the script could not be run as a program.
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString markOf(const QString& name) const {
        // The marker sits beside the script as its name plus ".started", e.g. pavucontrol.started.
        return QDir(mFolder.path()).filePath(name + QStringLiteral(".started"));
    }
    QString folder() const { return mFolder.path(); }

private:
    // The folder is removed with the object, taking scripts and markers with it.
    QTemporaryDir mFolder;
    QByteArray mPath;
};

} // namespace

// A hardware device's configuration program is its sound server's mixer, offered only when
// installed; ALSA and the virtual devices have none, and nothing is started for them.
TEST(ConfigurationProgram, IsTheSoundServersMixerWhereOneIsInstalled) {
    struct Case {
        const char* what;
        AudioBackend backend;
        QStringList installed;
        bool virtualDevice;
        QString program; // expected name; empty: none
        bool offered;
    };
    const Case cases[] = {
        {"PulseAudio with pavucontrol",
         AudioBackend::Pulse,
         {"pavucontrol", "qjackctl"},
         false,
         "pavucontrol",
         true},
        {"PulseAudio without it", AudioBackend::Pulse, {"qjackctl"}, false, "pavucontrol", false},
        {"JACK with qjackctl",
         AudioBackend::Jack,
         {"pavucontrol", "qjackctl"},
         false,
         "qjackctl",
         true},
        {"JACK without it", AudioBackend::Jack, {"pavucontrol"}, false, "qjackctl", false},
        {"ALSA", AudioBackend::Alsa, {"pavucontrol", "qjackctl", "alsamixer"}, false, "", false},
        {"a virtual input under PulseAudio", AudioBackend::Pulse, {"pavucontrol"}, true, "", false},
    };
    // Each case builds its own FakePrograms and registry, so markers and PATH never carry over
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePrograms programs;
        for (const QString& name : c.installed)
            programs.install(name);
        DeviceRegistry registry(
            c.backend, [] { return std::optional(std::vector{koru::test::card("Line", 2, 2)}); });
        registry.refresh();
        // Hardware devices are found by a UID of the backend name, a colon and the card name, e.g.
        // pulse:Line.
        const AudioObjectID id =
            c.virtualDevice
                ? registry.virtualInputDevice()
                : ZOAudioHardwareSystem(registry).deviceForUID(
                      QStringLiteral("%1:Line").arg(koru::platform::audioBackendName(c.backend)));
        ASSERT_NE(id, 0u);
        const ZOAudioHardwareDevice device(id, registry);
        EXPECT_EQ(device.configurationApplicationBundle(), c.program);
        // The path is empty exactly when nothing is offered, even where a program is named but not
        // installed.
        EXPECT_EQ(device.pathToConfigurationApplication().isEmpty(), !c.offered);
        if (c.offered) {
            // The path must lie in the fake folder, which shows the lookup went through PATH.
            EXPECT_EQ(QFileInfo(device.pathToConfigurationApplication()).dir().path(),
                      programs.folder());
        }
        EXPECT_EQ(koru::zotools::iconForConfigurationApplication(device).isNull(), !c.offered);

        // Called in every case, including those where nothing is offered and nothing may start.
        device.launchConfigurationApplication();
        if (c.offered) {
            // Launching does not wait for the script, so the test polls up to 10000 ms for its
            // marker.
            EXPECT_TRUE(koru::test::spinUntil(
                [&] { return QFile::exists(programs.markOf(c.program)); }, 10000))
                << "the mixer was not started";
        }
        // Only the program that belongs to the server is started, never another.
        for (const QString& name : c.installed) {
            // Checks every other installed program, and all of them when nothing is offered, e.g.
            // alsamixer under ALSA.
            if (!c.offered || name != c.program) {
                EXPECT_FALSE(QFile::exists(programs.markOf(name))) << name.toStdString();
            }
        }
    }
}
