/*
 * Builds the file player's controls and keeps them in line with a FilePlayerUnit. Button clicks
 * and slider actions call the player directly, and a repeating timer calls refresh(), which reads
 * the player's file, length, position, loop flag, invalid-sample count and disk failure and
 * rewrites every label, button and the slider from them. The slider counts thousandths of a
 * second, so times go between seconds and slider steps through kSliderStepsPerSecond. A failed
 * load is caught, logged and shown through the alert presenter, which falls back to message boxes.
 */
#include "FilePlayerView.h"

#include "engine/FilePlayerUnit.h"
#include "engine/ui/MessageBoxAlertPresenter.h"
#include "platform/audiofile/AudioFileError.h"
#include "platform/log/Log.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace koru {

namespace {

// Slider steps per second: a 3.25 s file gives the range 0..3250, and step 1500 seeks to 1.5 s.
constexpr int kSliderStepsPerSecond = 1000;

// The filter for the open dialog; "All Files" lets any file be chosen, which the player's load may
// still refuse.
const QString kAudioFileFilter = QStringLiteral(
    "Audio Files (*.wav *.wave *.bwf *.rf64 *.aif *.aiff *.aifc *.caf *.flac *.ogg *.oga *.opus "
    "*.mp3 *.m4a *.mp4 *.aac *.au *.snd *.w64);;All Files (*)");

} // namespace

FilePlayerView::FilePlayerView(FilePlayerUnit& player, std::shared_ptr<AlertPresenter> alerts,
                               QWidget* parent)
    : QWidget(parent), mPlayer(player), mAlerts(std::move(alerts)) {
    // With this fallback mAlerts is never null afterwards, so loadFile calls it without a check.
    if (!mAlerts) {
        mAlerts = std::make_shared<MessageBoxAlertPresenter>();
    }
    mOpen = new QPushButton(tr("Open…"), this);
    mName = new QLabel(tr("No file"), this);
    mName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mDuration = new QLabel(this);
    mPlay = new QPushButton(tr("Play"), this);
    mStop = new QPushButton(tr("Stop"), this);
    mLoop = new QCheckBox(tr("Loop"), this);
    mElapsed = new QLabel(timeText(0.0), this);
    mPosition = new QSlider(Qt::Horizontal, this);
    mPosition->setMinimumWidth(240);
    mTotal = new QLabel(timeText(0.0), this);
    mInvalidSamples = new QLabel(this);
    mInvalidSamples->setWordWrap(true);
    mInvalidSamples->hide();
    mInvalidSamples->setObjectName(QStringLiteral("invalidSamples"));
    mDiskFailure = new QLabel(this);
    mDiskFailure->setWordWrap(true);
    mDiskFailure->setStyleSheet(QStringLiteral("color: #c0392b;"));
    mDiskFailure->hide();
    mDiskFailure->setObjectName(QStringLiteral("diskFailure"));
    mOpen->setObjectName(QStringLiteral("open"));
    mName->setObjectName(QStringLiteral("name"));
    mDuration->setObjectName(QStringLiteral("duration"));
    mPlay->setObjectName(QStringLiteral("play"));
    mStop->setObjectName(QStringLiteral("stop"));
    mLoop->setObjectName(QStringLiteral("loop"));
    mElapsed->setObjectName(QStringLiteral("elapsed"));
    mPosition->setObjectName(QStringLiteral("position"));
    mTotal->setObjectName(QStringLiteral("total"));

    // Nothing moves when a file is loaded or played: the name takes what room is left and is
    // shortened to it, the times and the play button keep the width of their longest text.
    mName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Width of an eight-character time, so the labels do not widen when a time grows to hours.
    const int longestTime = fontMetrics().horizontalAdvance(QStringLiteral("00:00:00"));
    for (QLabel* time : {mDuration, mElapsed, mTotal}) {
        time->setMinimumWidth(longestTime);
    }
    mDuration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mElapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    int playWidth = 0;
    // Measures the button with each title and keeps the wider; the title left behind is replaced
    // by refresh() at the end of the constructor.
    for (const QString& title : {tr("Pause"), tr("Play")}) {
        mPlay->setText(title);
        playWidth = std::max(playWidth, mPlay->sizeHint().width());
    }
    mPlay->setMinimumWidth(playWidth);

    auto* file = new QHBoxLayout;
    file->addWidget(mOpen);
    file->addWidget(mName, 1);
    file->addWidget(mDuration);
    auto* transport = new QHBoxLayout;
    transport->addWidget(mPlay);
    transport->addWidget(mStop);
    transport->addWidget(mLoop);
    transport->addStretch(1);
    auto* position = new QHBoxLayout;
    position->addWidget(mElapsed);
    position->addWidget(mPosition, 1);
    position->addWidget(mTotal);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(file);
    layout->addLayout(transport);
    layout->addLayout(position);
    layout->addWidget(mInvalidSamples);
    layout->addWidget(mDiskFailure);
    // The notes open below the controls; the controls stay where they are.
    layout->addStretch(1);

    connect(mOpen, &QPushButton::clicked, this, [this] { openFile(); });
    connect(mPlay, &QPushButton::clicked, this, [this] { togglePlay(); });
    connect(mStop, &QPushButton::clicked, this, [this] { stop(); });
    // The box writes straight to the player; refresh() reads loops() back, so a loop change made
    // elsewhere shows here too.
    connect(mLoop, &QCheckBox::toggled, this, [this](bool on) { mPlayer.setLoop(on); });
    // Dragging moves only the knob; the player goes there on release, or at once for a click
    // or a key on the track.
    connect(mPosition, &QSlider::sliderReleased, this, [this] { seekToSlider(); });
    // actionTriggered fires for clicks on the track, page and single steps and keys; SliderMove is
    // the drag, which sliderReleased handles, so dragging does not seek at every step.
    connect(mPosition, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove) {
            seekToSlider();
        }
    });
    // While dragging, the elapsed label previews the knob's time; refresh() leaves that label
    // alone while the slider is down.
    connect(mPosition, &QSlider::sliderMoved, this, [this](int value) {
        mElapsed->setText(timeText(double(value) / kSliderStepsPerSecond));
    });
    connect(&mTimer, &QTimer::timeout, this, [this] { refresh(); });
    // The timer runs for the view's whole life; the direct refresh() fills the controls before the
    // first tick.
    mTimer.start(kRefreshMs);
    refresh();
}

// Negative times count as zero and fractions are dropped: 3725.9 s gives whole 3725, h 1, m 2, s
// 5, so "1:02:05"; 65 s gives "1:05", minutes unpadded under an hour.
QString FilePlayerView::timeText(double seconds) {
    const auto whole = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
    const long long h = whole / 3600;
    const long long m = (whole / 60) % 60;
    const long long s = whole % 60;
    if (h > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// Only AudioFileError is caught; any other exception from load() reaches the caller. On success
// refresh() shows the new file at once, not on the next tick.
bool FilePlayerView::loadFile(const QString& path) {
    try {
        mPlayer.load(path);
    } catch (const platform::AudioFileError& error) {
        log::warn("File player: {}", error.what());
        Alert alert;
        alert.messageText = tr("The file cannot be played");
        alert.informativeText = QString::fromStdString(error.what());
        mAlerts->runModal(alert);
        return false;
    }
    log::info("File player: loaded \"{}\"", path.toStdString());
    refresh();
    return true;
}

void FilePlayerView::openFile() {
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open Audio File"), QString(), kAudioFileFilter);
    // A cancelled dialog gives an empty path and nothing happens; the load's result is dropped
    // because loadFile has already told the user.
    if (!path.isEmpty()) {
        loadFile(path);
    }
}

void FilePlayerView::togglePlay() {
    if (mPlayer.isPlaying()) {
        mPlayer.pause();
    } else {
        mPlayer.play();
    }
    // Refreshing here flips the button's title at once instead of up to one timer period later.
    refresh();
}

void FilePlayerView::stop() {
    mPlayer.stop();
    refresh();
}

void FilePlayerView::seekToSlider() {
    // The slider's position, which a click on the track has already moved; its value follows
    // only after this.
    mPlayer.seek(double(mPosition->sliderPosition()) / kSliderStepsPerSecond);
}

void FilePlayerView::refresh() {
    const bool loaded = mPlayer.hasFile();
    const double duration = mPlayer.duration();
    const QString name = loaded ? mPlayer.file().name : tr("No file");
    // The name is shortened only while the label is visible, since a hidden label's width is not
    // the one it will show at; the next tick shortens it once shown.
    mName->setText(mName->isVisible()
                       ? mName->fontMetrics().elidedText(name, Qt::ElideMiddle, mName->width())
                       : name);
    mName->setToolTip(loaded ? mPlayer.file().path : QString());
    mDuration->setText(loaded ? timeText(duration) : QString());
    mTotal->setText(timeText(duration));
    mPlay->setEnabled(loaded);
    mStop->setEnabled(loaded);
    mPosition->setEnabled(loaded);
    mPlay->setText(mPlayer.isPlaying() ? tr("Pause") : tr("Play"));
    // Set only on a difference, so the toggled handler does not run on every tick.
    if (mLoop->isChecked() != mPlayer.loops()) {
        mLoop->setChecked(mPlayer.loops());
    }
    // The count is capped at INT_MAX because tr()'s %n takes an int; with no file or no invalid
    // samples the note is hidden and its old text kept.
    const std::uint64_t invalid = loaded ? mPlayer.invalidSamples() : 0;
    if (invalid > 0) {
        mInvalidSamples->setText(
            tr("This file holds invalid samples (not a number, or infinite): %n of them play "
               "as silence so far.",
               nullptr, int(std::min<std::uint64_t>(invalid, INT_MAX))));
    }
    mInvalidSamples->setVisible(invalid > 0);
    const QString failure = loaded ? mPlayer.diskFailure() : QString();
    mDiskFailure->setText(failure);
    mDiskFailure->setVisible(!failure.isEmpty());
    // The range is set from the duration on every tick; while the knob is held, its value and the
    // elapsed label stay as the user put them. A position of 12.3456 s sets the value 12346.
    mPosition->setRange(0, int(std::lround(duration * kSliderStepsPerSecond)));
    if (!mPosition->isSliderDown()) {
        const double position = mPlayer.position();
        mPosition->setValue(int(std::lround(position * kSliderStepsPerSecond)));
        mElapsed->setText(timeText(position));
    }
}

} // namespace koru
