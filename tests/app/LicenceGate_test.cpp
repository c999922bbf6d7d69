/*
 * Tests the start-up licence gate, settleLicenceAgreement. It reads a stored acceptance flag to
 * decide whether to show the agreement and whether the program goes on. Each case has its own
 * defaults file and a scripted prompter: its queued answers reply to the licence prompt, and its
 * recorded texts show whether it was asked. The tests check several points. Only an agreement made
 * at this start is written, and it reaches the disk at once. One agreement covers every later
 * start. Declining through the form main() calls leaves no standard defaults file. The agreement
 * text is built into the program.
 */
#include "shell/ScriptedUiPrompter.h"
#include "support/TestSupport.h"

#include "app/ZOAppDelegate.h"
#include "app/ZOSLAController.h"
#include "platform/defaults/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

using koru::LicenceAnswer;
using koru::platform::UserDefaults;
using koru::test::ScopedScriptedPrompter;
using koru::test::ScriptedUiPrompter;

namespace {

// A defaults file of its own in a folder of its own, as on a fresh account.
QString freshDefaultsPath() {
    // The static counter gives each call a new folder within the run, so no case sees another
    // case's file.
    static std::atomic<int> serial{0};
    return koru::test::testRoot() + QStringLiteral("/licence-%1/KORU/defaults.plist").arg(++serial);
}

// A missing or unreadable file reads as empty bytes; whether the file exists is checked
// separately.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LicenceGate, AsksOnlyUntilAgreedAndWritesOnlyTheAgreement) {
    struct Case {
        const char* what;
        std::optional<bool> storedBefore; // "sla_accept" from an earlier start
        std::optional<LicenceAnswer> answer;
        bool asked;
        bool goesOn;
    };
    const std::vector<Case> cases = {
        {"first start, agreed", std::nullopt, LicenceAnswer::Agree, true, true},
        {"first start, declined", std::nullopt, LicenceAnswer::Disagree, true, false},
        {"agreed on an earlier start", true, std::nullopt, false, true},
        {"declined before, agreed now", false, LicenceAnswer::Agree, true, true},
        {"declined before and again", false, LicenceAnswer::Disagree, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = freshDefaultsPath();
        // An earlier start is modelled by writing the flag through a separate UserDefaults before
        // the one under test is opened.
        if (c.storedBefore)
            UserDefaults(path).setBool(ZOSLAController::kAcceptKey, *c.storedBefore);
        // The raw bytes are kept so a case that must write nothing can be compared byte for byte.
        const QByteArray before = contents(path);

        ScriptedUiPrompter prompter;
        // Cases that expect no prompt leave the prompter with no answers queued.
        if (c.answer)
            prompter.licenceAnswers.push_back(*c.answer);
        UserDefaults defaults(path); // as the program finds it at start
        EXPECT_EQ(ZOAppDelegate::settleLicenceAgreement(defaults, prompter), c.goesOn);

        ASSERT_EQ(prompter.licenceTexts.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(prompter.licenceTexts.front(), ZOSLAController::agreementText());
        }
        EXPECT_TRUE(prompter.alerts.empty());

        // Only an agreement given at this start writes; a case agreed earlier goes on without
        // writing anything.
        const bool agreedNow = c.asked && c.goesOn;
        if (!agreedNow) {
            // Nothing written: no file on a first start, the same bytes otherwise.
            EXPECT_EQ(QFileInfo::exists(path), c.storedBefore.has_value());
            EXPECT_EQ(contents(path), before);
            continue;
        }
        // On disk at once, as the next start reads it.
        const UserDefaults nextStart(path);
        EXPECT_EQ(nextStart.objectForKey(ZOSLAController::kAcceptKey), QVariant(true));
    }
}

TEST(LicenceGate, AgreeingOnceIsEnoughForEveryLaterStart) {
    const QString path = freshDefaultsPath();
    ScriptedUiPrompter first;
    first.licenceAnswers.push_back(LicenceAnswer::Agree);
    {
        UserDefaults defaults(path);
        ASSERT_TRUE(ZOAppDelegate::settleLicenceAgreement(defaults, first));
    }
    for (int start = 0; start < 3; ++start) {
        // This prompter has no answers queued; the test checks that it was never shown the text.
        ScriptedUiPrompter later; // would decline if it were asked
        UserDefaults defaults(path);
        EXPECT_TRUE(ZOAppDelegate::settleLicenceAgreement(defaults, later)) << start;
        EXPECT_TRUE(later.licenceTexts.empty()) << start;
    }
}

// The form main() calls: the standard defaults and the program's prompter.
TEST(LicenceGate, DecliningInTheProgramLeavesNoDefaultsFile) {
    const QString standardPath =
        QDir(koru::test::testRoot()).filePath("config/KORU/defaults.plist");
    // The standard file is shared across the process, so if another test created it, its absence
    // cannot be checked here.
    if (QFileInfo::exists(standardPath))
        GTEST_SKIP() << "an earlier test of this process wrote the standard defaults";
    ScopedScriptedPrompter scripted;
    scripted.prompter.licenceAnswers.push_back(LicenceAnswer::Disagree);

    // The form without arguments uses the standard defaults and the prompter that
    // ScopedScriptedPrompter installs.
    EXPECT_FALSE(ZOAppDelegate::settleLicenceAgreement());
    EXPECT_EQ(scripted.prompter.licenceTexts.size(), 1u);
    EXPECT_EQ(UserDefaults::standardUserDefaults().path(), standardPath);
    EXPECT_FALSE(QFileInfo::exists(standardPath));
}

TEST(LicenceGate, TheAgreementTextIsPartOfTheProgram) {
    // Opening the resource path directly fails if the text is not in the program's resources.
    QFile resource(ZOSLAController::kAgreementResource);
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly)) << "the licence text was not compiled in";
    const QString text = ZOSLAController::agreementText();
    // agreementText must equal the resource's bytes read as UTF-8.
    EXPECT_EQ(text, QString::fromUtf8(resource.readAll()));
    EXPECT_TRUE(text.contains(QStringLiteral("KORU Licence Agreement")));
    EXPECT_TRUE(text.contains(QStringLiteral("I Agree")));
}

} // namespace
