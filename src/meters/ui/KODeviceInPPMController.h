#pragma once

#include "framework/KOInstrumentController.h"
#include "meters/KOMeterMath.h"

#include <QIcon>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <array>
#include <memory>

class KOAD;
class KODeviceInPPMView;
class QNativeGestureEvent;
class QTableWidget;
class QToolButton;

// The input meters: one peak programme meter per engine channel, read from the engine's own
// levels 15 times a second, with latching clip indicators that the window's reset, a click near
// the meters' top and a click on the clip notification (through the application) clear. The
// channel table in the settings panel chooses the channels shown; the meters stand upright or
// lie down with the window's shape. Its settings are saved as one dictionary under
// "PPMMeter.View.Setting"; sessions that kept them beside the window's keys still load.
class KODeviceInPPMController : public KOInstrumentController {
    Q_OBJECT
public:
    static constexpr const char* kNibName = "ppm";
    static constexpr int kRefreshMilliseconds = 1000 / 15;
    static constexpr int kShowColumn = 0;
    static constexpr int kNameColumn = 1;
    static constexpr const char* kViewSettingKey = "PPMMeter.View.Setting";
    static constexpr const char* kShowChannelKey = "Meter.ShowChannel";
    static constexpr const char* kShowLabelsKey = "Meter.ShowLabels";
    // A touchpad turn smaller than this (degrees) is taken for a wobble.
    static constexpr double kRotationThreshold = 0.2;

    KODeviceInPPMController();
    ~KODeviceInPPMController() override;

    void initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) override;
    void resetAll() override;
    void resetCurrent() override { resetAll(); }
    void audioPropertiesChanged() override;
    QVariantMap dictionaryRepresentation() const override;
    QMenu* instrumentMenu() override;
    // The outages of the channels the window shows: a meter hidden from it tells nothing.
    ChannelOutage inputOutage() const override;

    bool showsChannel(std::uint32_t channel) const;
    // The last visible channel stays visible.
    void setShowsChannel(std::uint32_t channel, bool show);
    // A click in the table's "show" column: with Alt held, unchecking shows only this channel
    // and checking shows all others and hides this one. The last visible channel stays.
    void setShowsChannelFromTable(std::uint32_t row, bool show, Qt::KeyboardModifiers modifiers);
    bool showsLabels() const { return mShowLabels; }
    void setShowsLabels(bool show);
    void toggleLabelDrawing() { setShowsLabels(!mShowLabels); }
    // Swaps the view's width and height: upright meters lie down and the other way round.
    void toggleRotation();
    // A touchpad turn of `degrees` (clockwise positive): clockwise lays upright meters down with
    // their top to the right, anticlockwise stands lying ones up; a turn the other way, or a
    // smaller one, changes nothing.
    void rotateWithDegrees(double degrees);

    // The side across the meters, between the least and the preferred width of the visible
    // meters; the long side is free. Applied to the window's limits and, when a resize has gone
    // past them (a drag that turned the meters), corrected.
    void keepWithinResizeLimits();
    // The window's limits for the meters standing or lying.
    QSize minimumWindowSize(bool lying) const;
    QSize maximumWindowSize(bool lying) const;

    // Fits the window across the visible meters, reloads the table and clears the clip boxes.
    void synchronizeWithAudioSettings();

    // Main thread: reads every channel of `engine` (at most 256) into the view; null shows no
    // meter.
    void refreshMeters(const KOAD* engine);
    const koru::meters::ClipLatches& clipLatches() const { return mLatches; }
    KODeviceInPPMView* view() const { return mView; }
    QTableWidget* channelTable() const { return mTable; }
    // Its arrow turns the other way while the meters lie.
    QToolButton* rotationButton() const { return mRotationButton; }

protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString& nibName) override;
    bool nativeGesture(const QNativeGestureEvent& event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVariantMap viewDictionary() const;
    void loadViewDictionary(const QVariantMap& settings);
    // What the window adds around the meters' view (toolbar, margins), and the view's size; a
    // window not shown yet has not laid out its view, which then counts as the whole window.
    QSize chrome() const;
    QSize viewSize() const;
    void setResizeLimits(bool lying);
    void updateRotationButton();
    std::uint32_t channelCount() const;
    std::size_t visibleCount() const;
    void reloadTable();
    QString channelName(std::uint32_t channel) const;

    KODeviceInPPMView* mView = nullptr;     // owned by the window
    QTableWidget* mTable = nullptr;         // owned by the window
    QToolButton* mRotationButton = nullptr; // owned by the window
    QIcon mUprightIcon;
    QIcon mLyingIcon;
    koru::meters::ClipLatches mLatches;
    std::array<bool, koru::meters::ClipLatches::kChannels> mVisible;
    bool mShowLabels = true;
    std::uint32_t mChannelCount = 0; // at the last refresh
    QStringList mNames;              // of the engine's channels, refreshed with the count
    const KOAD* mNamedEngine = nullptr;
    bool mKeepingLimits = false;
    bool mLimitsQueued = false;
    QTimer mTimer;
};
