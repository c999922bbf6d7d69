/*
 * Test doubles shared by the instrument tests: a delegate that logs what controllers report, a
 * fake device that serves as the shared audio device while it lives, and a small instrument with
 * its model. Frames take one path: FrameCounter::Process counts them on the audio thread and flags
 * new data, TestInstrumentController::dataCollection moves that count into the model's pending
 * frames on a collector pass, and TestModel::collect adds the pending frames to collectedFrames.
 * Pausing goes through the controller's setPause, which pauses the controller, the processor and
 * the model together.
 */
#pragma once

#include "engine/KOOneChannelInstrument.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentController.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOInstrumentWrapper.h"
#include "framework/KOMultipleTracesInstrumentController.h"
#include "support/InstrumentAudioDevices.h"

#include <QCoreApplication>
#include <QMenu>
#include <QStringList>
#include <QTableView>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace koru::test {

// The application controller's side, recording what the instruments tell it.
class RecordingDelegate : public KOInstrumentControllerDelegate {
public:
    // Keeps the removed controller's dictionary, taken at the moment of removal, so a test can
    // inspect what it would have saved.
    void removeInstrument(KOInstrumentController* controller) override {
        record("remove", controller);
        removedDictionary = controller->dictionaryRepresentation();
    }
    void instrumentDidHide(KOInstrumentController* c) override { record("hide", c); }
    void instrumentDidUnhide(KOInstrumentController* c) override { record("unhide", c); }
    void setCurrentInstrument(KOInstrumentController* c) override { record("current", c); }
    void instrumentDidResignCurrent(KOInstrumentController* c) override { record("resign", c); }
    void shouldSetSigGenMuteStatus(bool) override {}
    void instrumentControllerDidChangeName(KOInstrumentController* c) override {
        record("name", c);
    }
    // Counts each request and answers the settable rate; both are atomic, so a test can change or
    // read them while another thread asks.
    double audioDeviceSampleRate() override {
        rateRequests.fetch_add(1);
        return sampleRate.load();
    }
    std::uint32_t preferredOutputDevice() override { return 0; }

    // Returns a copy taken under the lock, so a test can walk the list while other threads keep
    // recording.
    QStringList events() const {
        const std::lock_guard lock(mutex);
        return eventList;
    }
    void clear() {
        const std::lock_guard lock(mutex);
        eventList.clear();
    }

    std::atomic<double> sampleRate{48000.0};
    std::atomic<int> rateRequests{0};
    QVariantMap removedDictionary;

private:
    // Only the event's name is stored and the controller is ignored, so the log shows which events
    // came and in what order, not from which controller.
    void record(const char* what, KOInstrumentController*) {
        const std::lock_guard lock(mutex);
        eventList.append(QString::fromLatin1(what));
    }
    mutable std::mutex mutex;
    QStringList eventList;
};

// A device with named channels, installed for the life of the object.
class FakeInstrumentDevice : public FakeInstrumentAudioDevice {
public:
    // The previously shared device is read before this one is installed, and the destructor puts
    // it back, so nested fakes must end in the reverse order of their creation.
    explicit FakeInstrumentDevice(QStringList channelNames) : mPrevious(&shared()) {
        names = std::move(channelNames);
        setShared(this);
    }
    ~FakeInstrumentDevice() override { setShared(mPrevious); }
    std::uint32_t inputDeviceObjectID() const override { return 3; }
    QString currentAudioDeviceName() const override { return QStringLiteral("Fake Device"); }
    QString currentAudioDeviceUID() const override { return QStringLiteral("virtual:Fake"); }
    QStringList channelNamesArray() const override { return names; }
    std::uint32_t totalNumberChannels() const override {
        return static_cast<std::uint32_t>(names.size());
    }
    // Each action carries its channel index as data, so a chosen action maps back to the index in
    // channelNamesArray.
    std::unique_ptr<QMenu> inputChannelMenu() const override {
        auto menu = std::make_unique<QMenu>(QStringLiteral("Input Channel"));
        for (qsizetype i = 0; i < names.size(); ++i)
            menu->addAction(names[i])->setData(qint64(i));
        return menu;
    }

private:
    InstrumentAudioDevice* mPrevious;
};

// A model with a "show" flag and one key of its own.
class TestModel : public KOInstrumentWrapper {
    Q_OBJECT
    Q_PROPERTY(bool show READ show WRITE setShow)
public:
    static constexpr const char* kClassName = "TestModel";
    // Registers under the same name that archiveClassName reports, so an archived TestModel is
    // unarchived as a TestModel.
    static void registerClass() {
        registerArchiveClass<TestModel>(QString::fromLatin1(kClassName));
    }

    QString archiveClassName() const override { return QString::fromLatin1(kClassName); }
    void encodeWithCoder(koru::platform::KeyedArchiver& coder) const override {
        KOInstrumentWrapper::encodeWithCoder(coder);
        coder.encodeDouble(QStringLiteral("gain"), gain);
    }
    // Reads the base's keys first, as encodeWithCoder writes them, then gain, which falls back to
    // 1.0 when the archive lacks the key.
    void initWithCoder(koru::platform::KeyedUnarchiver& coder) override {
        KOInstrumentWrapper::initWithCoder(coder);
        gain = coder.decodeDouble(QStringLiteral("gain"), 1.0);
    }
    bool pauseable() const override { return true; }
    bool shouldCollect() override { return pendingFrames.load() != 0; }
    // The exchange takes every pending frame and zeroes the counter in one step, so frames added
    // meanwhile are neither lost nor counted twice; the flag tells whether the last collect ran
    // off the application's main thread.
    void collect() override {
        collectedFrames.fetch_add(pendingFrames.exchange(0));
        collectedOffMainThread.store(QThread::currentThread() != qApp->thread());
    }
    bool show() const { return mShow; }
    void setShow(bool value) { mShow = value; }

    double gain = 1.0;
    std::atomic<std::uint64_t> pendingFrames{0};
    std::atomic<std::uint64_t> collectedFrames{0};
    std::atomic<bool> collectedOffMainThread{false};

private:
    bool mShow = true;
};

// The signal processing of the test instrument: counts the frames it is handed.
class FrameCounter : public KOOneChannelInstrument {
public:
    bool IsPauseable() const override { return true; }
    // Skips null buffers and a channel beyond the buffer count; otherwise adds the frames and
    // flags new data for the next collector pass.
    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        if (!buffers || Channel() >= buffers->mNumberBuffers)
            return;
        frameCount.fetch_add(frames);
        SetNewData(true);
    }
    std::atomic<std::uint64_t> frameCount{0};
};

// The smallest instrument: one channel, one model, frames counted on the audio thread and
// collected into the model on the collector thread.
class TestInstrumentController : public KOInstrumentController {
    Q_OBJECT
public:
    TestInstrumentController() : model(KOInstrumentWrapper::create<TestModel>("Trace")) {}

    qint64 inputChannel() const override { return processing.Channel(); }
    void setInputChannel(qint64 channel) override {
        processing.SetChannel(static_cast<std::uint32_t>(channel));
    }
    QStringList linkableViewParameters() const override { return linkable; }
    // Every change is recorded in order of arrival, but only Frequency is kept and posted on.
    void changeParameterWithName(const QString& name, const QVariant& value) override {
        received.emplace_back(name, value);
        if (name == QLatin1String("Frequency")) {
            frequency = value;
            // A follower that re-posts what it applies must not send it back.
            postParameterChange(name, value);
        }
    }
    // Posts each linkable name, Frequency with its stored value and any other with an empty
    // QVariant.
    void postParameters() override {
        for (const QString& name : linkable)
            postParameterChange(name, name == QLatin1String("Frequency") ? frequency : QVariant());
    }
    void resetAll() override { ++resetAllCalls; }
    void resetCurrent() override { ++resetCurrentCalls; }
    bool canBeClosed() const override { return closable; }
    void setPause(bool pause) override {
        KOInstrumentController::setPause(pause);
        processing.SetPaused(pause);
        model->setPause(pause);
    }
    ChannelOutage inputOutage() const override { return {awayInput, false}; }
    // Every pass is counted, even one with no new data, so tests can see passes go on while
    // nothing arrives. The flag is cleared before the frames are taken: frames that Process adds
    // after the exchange set it again and wait for the next pass, whereas clearing it afterwards
    // could strand them until the next buffer.
    void dataCollection() override {
        collections.fetch_add(1);
        if (!processing.HasNewData())
            return;
        processing.SetNewData(false);
        model->pendingFrames.fetch_add(processing.frameCount.exchange(0));
        if (model->shouldCollect())
            model->collect();
        // The rate is asked for here too: it must not wait for the lock this pass holds.
        collectorRate.store(currentSampleRate());
    }

    FrameCounter processing;
    std::unique_ptr<TestModel> model;
    QStringList linkable;
    QVariant frequency;
    std::vector<std::pair<QString, QVariant>> received;
    int resetAllCalls = 0;
    int resetCurrentCalls = 0;
    bool closable = true;
    std::atomic<int> collections{0};
    bool awayInput = false; // what inputAway() answers: the overlay's state, without a device
    std::atomic<double> collectorRate{0.0};

protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString& nibName) override {
        auto window = KOInstrumentController::buildWindow(nibName);
        window->resize(320, 200);
        return window;
    }
};

// A multiple-traces window with its table.
class TestTracesController : public KOMultipleTracesInstrumentController {
    Q_OBJECT
protected:
    // Ignores the nib name and builds its own window; the table is parented to the window, which
    // owns it, and is handed to the controller as its instruments table.
    std::unique_ptr<QMainWindow> buildWindow(const QString& /*nibName*/) override {
        auto window = std::make_unique<QMainWindow>();
        auto* table = new QTableView(window.get());
        window->setCentralWidget(table);
        window->resize(400, 300);
        setInstrumentsTableView(table);
        return window;
    }
};

} // namespace koru::test
