#pragma once

#include "framework/KOInstrumentControllerWithoutPanel.h"
#include "netaudio/KONetSendInstrument.h"
#include "netaudio/NetStatusListener.h"

#include <QPointer>

#include <memory>

class QComboBox;
class QLabel;
class QMenu;
class QLineEdit;
class QPushButton;

// The network send window ("netsend"): two channel pop-ups, the stream format, port, password
// (with a word when it is short), a connect button, a status light and the count of callers that
// failed to prove the password; its menu holds the stream formats too. The sender is
// offered under the window's name, by default "KORU Net Send <n>" numbered per creation in this
// process, and announced again under a new one when it is renamed.
//
// Only the formats the codec carries as named are offered. A session holding another one is
// refused with a notice and sends the default format, rather than a format it does not name.
//
// The password is stored in the session as entered, in plain text, and only keeps casual
// receivers out: the audio itself travels unencrypted.
class KONetSendController : public KOInstrumentControllerWithoutPanel {
    Q_OBJECT
public:
    static constexpr const char* kNibName = "netsend";
    static constexpr const char* kChannel1Key = "NetSend.Ch1";
    static constexpr const char* kChannel2Key = "NetSend.Ch2";
    static constexpr const char* kFormatKey = "NetSend.Format";
    static constexpr const char* kPasswordKey = "NetSend.Password";
    static constexpr const char* kNameFormat = "KORU Net Send %1";
    static constexpr qint64 kFormatMenuTag = 201489;
    static constexpr const char* kFormatMenuTitle = "Format";
    static constexpr const char* kRefusedFormatTitle = "Network Send format not available";

    explicit KONetSendController(KOInstrumentControllerDelegate* delegate = nullptr) {
        setDelegate(delegate);
    }
    ~KONetSendController() override;

    void initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) override;
    QVariantMap dictionaryRepresentation() const override;
    void audioPropertiesChanged() override;
    // Once a receiver has connected the window stays for the rest of the instrument's life, so
    // a stream someone relies on is not cut by a stray close.
    bool canBeClosed() const override { return !mHasBeenConnected; }
    // Renames the window and announces the sender under the new name. An empty name is
    // refused: nothing can be announced under it.
    void setName(const QString& name) override;
    // The formats submenu (tag 201489) and a separator before the base's items.
    QMenu* instrumentMenu() override;
    // "Format": one checkable item per offered format, tagged with its index.
    std::unique_ptr<QMenu> streamFormatMenu();

    qint64 inChannelA() const override;
    bool inChannelAGone() const override;
    bool inChannelBGone() const override;
    bool inChannelAWaiting() const override;
    bool inChannelBWaiting() const override;
    void setInChannelA(qint64 channel) override;
    qint64 inChannelB() const override;
    void setInChannelB(qint64 channel) override;

    // False, changing nothing, for a format that is not offered.
    bool setFormat(std::uint32_t index);
    // False, changing nothing, outside 1..65535.
    bool setPort(qint64 port);
    void setPassword(const QString& password);
    // Takes the sender off the network while it is on it (listening or connected), else offers
    // it again.
    void changeConnectionStatus();
    void showStatus(koru::netaudio::NetStatus status);

    KONetSendInstrument* instrument() const { return mInstrument.get(); }
    QComboBox* formatMenu() const { return mFormatMenu; }
    QLabel* statusField() const { return mStatusField; }
    QLabel* statusLight() const { return mStatusLight; }
    QPushButton* connectButton() const { return mConnectButton; }
    QLineEdit* portField() const { return mPortField; }
    QLineEdit* passwordField() const { return mPasswordField; }
    QLabel* passwordHint() const { return mPasswordHint; }
    // Callers that failed to prove the password: how many, and from which network last.
    QLabel* failedTriesField() const { return mFailedTriesField; }
    void showFailedTries();
    koru::netaudio::NetStatusListener* statusListener() const { return mStatusListener.get(); }

protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString& nibName) override;

private:
    void fillChannelMenus();
    void chooseFromMenu(QComboBox* menu, int row, void (KONetSendController::*setter)(qint64));
    void showPort();
    void showFormat();
    void restoreFormat(const QVariantMap& dictionary);
    void reportRefusedFormat(std::uint32_t index);

    std::unique_ptr<KONetSendInstrument> mInstrument;
    std::unique_ptr<koru::netaudio::NetStatusListener> mStatusListener;
    QComboBox* mChannelAMenu = nullptr;
    QComboBox* mChannelBMenu = nullptr;
    QComboBox* mFormatMenu = nullptr;
    QLineEdit* mPortField = nullptr;
    QLineEdit* mPasswordField = nullptr;
    QLabel* mPasswordHint = nullptr;
    QLabel* mFailedTriesField = nullptr;
    QLabel* mStatusField = nullptr;
    QLabel* mStatusLight = nullptr;
    QPushButton* mConnectButton = nullptr;
    bool mHasBeenConnected = false;
};
