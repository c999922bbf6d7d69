#include "app/ui/QtUiPrompter.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

// A stand-in for the desktop's opener on PATH: it notes what it was asked to open and ends with
// the status it is given, as xdg-open does ("no method available" is status 3).
class FakeOpener {
public:
    explicit FakeOpener(int status) : m_folder(QDir(koru::test::testRoot()).filePath("opener")) {
        QDir().mkpath(m_folder);
        QFile script(QDir(m_folder).filePath("xdg-open"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n")
                         .arg(askedFile())
                         .arg(status)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(askedFile());
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_folder) + ':' + m_path);
    }
    ~FakeOpener() { qputenv("PATH", m_path); }

    QString asked() const {
        QFile file(askedFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString askedFile() const { return QDir(m_folder).filePath("asked"); }
    QString m_folder;
    QByteArray m_path;
};

// The answer comes once the opener has ended: yes when it found a program, no when it had none.
TEST(QtUiPrompterOpenFile, TellsWhetherTheDesktopFoundAProgramForTheFile) {
    const QString guide = QDir(koru::test::testRoot()).filePath("guide.pdf");
    for (const int status : {0, 3}) {
        FakeOpener opener(status);
        koru::QtUiPrompter prompter;
        std::optional<bool> opened;
        prompter.openFile(guide, [&opened](bool answer) { opened = answer; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return opened.has_value(); })) << status;
        EXPECT_EQ(*opened, status == 0);
        EXPECT_EQ(opener.asked(), guide);
    }
}

} // namespace
