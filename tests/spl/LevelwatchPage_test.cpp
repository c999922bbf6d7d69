#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

// The page the web folder is seeded with, run by a JavaScript engine of the system: what it
// writes where the current level stands, for each state the meter document can report. A
// browser would run the same script; without an engine on the machine there is nothing to run.
TEST(LevelwatchPage, NamesWhatIsNotALevelInWords) {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "no JavaScript engine (node) on this machine";
    QFile page(QStringLiteral(":/levelwatch/levels.js"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile copy(folder.filePath(QStringLiteral("levels.js")));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(page.readAll());
    copy.close();

    // An element as the browser's XML parser hands it over: its text and attributes.
    const QByteArray script = R"js(
const { currentReading, levelText } = require(process.argv[1]);
const element = (text, attributes) =>
  ({ textContent: text, getAttribute: name => (name in attributes ? attributes[name] : null) });
const documentOf = (elements) =>
  ({ getElementsByTagName: name => (name in elements ? [elements[name]] : []) });
const cases = [
  [element("73.5", { unit: "dB(A)" }), "73.5 dB(A)"],
  [element("", { unit: "dB(A)", state: "inputAway" }), "Input device away"],
  [element("0.0", { unit: "dB(A)", state: "belowRange" }), "Below range"],
  [element("", { unit: "dB(C)" }), "--.-"],
  [undefined, "--.-"],
];
const shown = cases.map(([spl]) => currentReading(spl).text);
shown.push(levelText(documentOf({ avg: element("", { unit: "dB(A)" }) }), "avg"));
shown.push(levelText(documentOf({ leq: element("61.2", { unit: "dB(A)" }) }), "leq"));
process.stdout.write(JSON.stringify(shown));
)js";
    QProcess run;
    run.start(node, {QStringLiteral("-e"), QString::fromUtf8(script), QStringLiteral("--"),
                     folder.filePath(QStringLiteral("levels.js"))});
    ASSERT_TRUE(run.waitForFinished(60000)) << run.errorString().toStdString();
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const std::string expected = R"x(["73.5 dB(A)","Input device away","Below range","--.-",)x"
                                 R"x("--.-","--.-","61.2 dB(A)"])x";
    EXPECT_EQ(run.readAllStandardOutput().toStdString(), expected);
}

} // namespace
