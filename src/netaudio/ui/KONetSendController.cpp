/*
 * Controls one network sender instrument from its window: builds a form of channel, format, port
 * and password controls, makes the KONetSendInstrument under a service name, registers it with the
 * audio device, and saves and restores its settings. Changes from the form or the instrument menu
 * go through the setters; the name and format setters touch the unit only when the value really
 * changed, since such a change drops a connected receiver. The unit's status arrives on the
 * network thread through a NetStatusListener and is shown on this thread, while failed password
 * tries are polled each second. initWithWindowNibName must run before the other calls, because
 * several of them use mInstrument unchecked.
 */
#include "KONetSendController.h"

#include "framework/ChannelSourceArchive.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "netaudio/NetAudioCodec.h"
#include "netaudio/ui/NetStatusLight.h"
#include "netaudio/ui/PasswordHint.h"
#include "platform/log/Log.h"
#include "shell/UiPrompter.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <atomic>

namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;

using koru::netaudio::kCarriedFormats;
using koru::netaudio::kDefaultFormat;
using koru::netaudio::NetStatus;

namespace {

// Numbers the default names, on every creation, for the life of the process.
std::atomic<std::uint32_t> sNameCounter{1};

using koru::utility::text;

} // namespace

KONetSendController::~KONetSendController() {
    // No status report may arrive once the window's parts go; the instrument then leaves the
    // engine before its unit stops.
    if (mInstrument)
        mInstrument->Unit().setStatusListener({});
    mStatusListener.reset();
    mInstrument.reset();
}

// The nib name is unused: the window is built in code, and every widget is a child of body, so the
// stored pointers live as long as the window.
std::unique_ptr<QMainWindow> KONetSendController::buildWindow(const QString& /*nibName*/) {
    auto window = std::make_unique<KOInstrumentWindow>();
    auto* body = new QWidget(window.get());
    auto* form = new QFormLayout(body);
    mChannelAMenu = new QComboBox(body);
    mChannelBMenu = new QComboBox(body);
    mFormatMenu = new QComboBox(body);
    // Each format the sender can carry is listed with its index as item data, which setFormat and
    // showFormat match on.
    for (std::uint32_t index : kCarriedFormats)
        mFormatMenu->addItem(QString::fromUtf8(koru::netaudio::formatName(index)), index);
    mPortField = new QLineEdit(body);
    mPasswordField = new QLineEdit(body);
    mPasswordField->setEchoMode(QLineEdit::Password);
    mPasswordField->setToolTip(
        QStringLiteral("Keeps casual receivers out; the audio itself is sent unencrypted."));
    mPasswordHint = new QLabel(body);
    mPasswordHint->setObjectName(QStringLiteral("passwordHint"));
    koru::netaudio::followPasswordHint(mPasswordField, mPasswordHint);
    mFailedTriesField = new QLabel(body);
    mFailedTriesField->setObjectName(QStringLiteral("failedTriesField"));
    // Two lines of their own, not wrapped: the window grows to show them whole when they appear.
    mFailedTriesField->hide(); // until a caller fails
    mStatusLight = new QLabel(body);
    mStatusLight->setFixedSize(12, 12);
    mStatusField = new QLabel(body);
    mConnectButton = new QPushButton(QStringLiteral("Connect"), body);
    auto* status = new QHBoxLayout;
    status->addWidget(mStatusLight);
    status->addWidget(mStatusField, 1);
    status->addWidget(mConnectButton);
    form->addRow(QStringLiteral("Channel 1"), mChannelAMenu);
    form->addRow(QStringLiteral("Channel 2"), mChannelBMenu);
    form->addRow(QStringLiteral("Format"), mFormatMenu);
    form->addRow(QStringLiteral("Port"), mPortField);
    form->addRow(QStringLiteral("Password"), mPasswordField);
    form->addRow(mPasswordHint);
    form->addRow(status);
    form->addRow(mFailedTriesField);
    window->setCentralWidget(body);

    // activated fires only on the user's choice and not on setCurrentIndex, so showing a channel
    // does not set it again.
    connect(mChannelAMenu, &QComboBox::activated, this, [this](int row) {
        chooseFromMenu(mChannelAMenu, row, &KONetSendController::setInChannelA);
    });
    connect(mChannelBMenu, &QComboBox::activated, this, [this](int row) {
        chooseFromMenu(mChannelBMenu, row, &KONetSendController::setInChannelB);
    });
    connect(mFormatMenu, &QComboBox::activated, this,
            [this](int row) { setFormat(mFormatMenu->itemData(row).toUInt()); });
    connect(mPortField, &QLineEdit::editingFinished, this, [this] {
        // toLongLong gives 0 for text that is not a number, which setPort refuses; showPort then
        // puts the port in use back in the field, for example "abc" turns back into the current
        // port.
        setPort(mPortField->text().toLongLong());
        showPort();
    });
    // Handed over when editing finishes, even when it is empty.
    connect(mPasswordField, &QLineEdit::editingFinished, this,
            [this] { setPassword(mPasswordField->text()); });
    connect(mConnectButton, &QPushButton::clicked, this, [this] { changeConnectionStatus(); });
    // Failed tries change nothing the status reports: looked at now and then.
    auto* failures = new QTimer(window.get());
    connect(failures, &QTimer::timeout, this, [this] { showFailedTries(); });
    // Every 1000 ms; the timer is a child of the window, so it goes with it.
    failures->start(1000);
    return window;
}

void KONetSendController::initWithWindowNibName(const QString& nibName,
                                                const QVariantMap* dictionary) {
    KOInstrumentControllerWithoutPanel::initWithWindowNibName(nibName, dictionary);
    // Taken on every creation, restored or not: the third window made in the process gets 3 even
    // when the first two had saved names.
    const std::uint32_t number = sNameCounter.fetch_add(1);
    QString serviceName = dictionary ? dictionary->value(text(kNameKey)).toString() : QString();
    // A name of spaces only counts as none.
    if (serviceName.trimmed().isEmpty())
        serviceName = QString::fromLatin1(kNameFormat).arg(number);
    // mInstrument is still null here, so setName only names the window.
    setName(serviceName);

    // The sender is made under the same name the window shows.
    mInstrument = std::make_unique<KONetSendInstrument>(serviceName.toStdString());
    // Reported on the network thread; shown on this one, at most once a second.
    mStatusListener = std::make_unique<koru::netaudio::NetStatusListener>(
        [this](NetStatus status) { showStatus(status); });
    koru::netaudio::NetStatusListener* listener = mStatusListener.get();
    // The unit calls this on its network thread; the listener passes it on at most once a second.
    mInstrument->Unit().setStatusListener(
        [listener](NetStatus status) { listener->report(status); });
    // Registered before the channels are restored: the count the clamp needs comes with it.
    audioDevice().addInputClient(mInstrument.get());
    // Channels are restored in two passes: first the saved indices, then the archive's record of
    // the source, which either moves the index or marks the choice as gone.
    if (dictionary) {
        // Absent keys give channel 0 and channel 1.
        setInChannelA(ZODictionary::intForKey(*dictionary, text(kChannel1Key), 0));
        setInChannelB(ZODictionary::intForKey(*dictionary, text(kChannel2Key), 1));
        if (const auto choice = ChannelSourceArchive::restore(audioDevice(), dictionary,
                                                              text(kChannel1Key), name())) {
            if (choice->gone)
                mInstrument->MarkChannelAGone(*choice);
            else
                setInChannelA(choice->index);
        }
        if (const auto choice = ChannelSourceArchive::restore(audioDevice(), dictionary,
                                                              text(kChannel2Key), name())) {
            if (choice->gone)
                mInstrument->MarkChannelBGone(*choice);
            else
                setInChannelB(choice->index);
        }
        const QVariant password = dictionary->value(text(kPasswordKey));
        // Only a string is taken; a missing value or one of another type keeps the unit's password
        // and an empty field.
        if (password.typeId() == QMetaType::QString) {
            setPassword(password.toString());
            mPasswordField->setText(password.toString());
        }
        // A saved format the sender cannot carry falls back to the default, with a notice.
        restoreFormat(*dictionary);
    }
    // Fills the channel menus now that the instrument and its channels exist.
    audioPropertiesChanged();
    showPort();
    showFormat();
    showStatus(mInstrument->Unit().status()); // the listener only reports changes
    // Only a new sender is unhidden here.
    if (!dictionary)
        unhideInstrument();
}

QVariantMap KONetSendController::dictionaryRepresentation() const {
    QVariantMap dictionary = KOInstrumentControllerWithoutPanel::dictionaryRepresentation();
    dictionary.insert(text(kChannel1Key), inChannelA());
    dictionary.insert(text(kChannel2Key), inChannelB());
    // Beside the plain indices, the archive records which source each channel came from, so a
    // restore can find it again.
    ChannelSourceArchive::save(dictionary, text(kChannel1Key), audioDevice(),
                               mInstrument->ChoiceA());
    ChannelSourceArchive::save(dictionary, text(kChannel2Key), audioDevice(),
                               mInstrument->ChoiceB());
    // Written as a 64-bit integer; restoreFormat reads it back as unsigned, with the default
    // format when absent.
    dictionary.insert(text(kFormatKey), qint64(mInstrument->Unit().formatIndex()));
    // Stored as text, the only type the restore takes.
    dictionary.insert(text(kPasswordKey), QString::fromStdString(mInstrument->Unit().password()));
    return dictionary;
}

void KONetSendController::fillChannelMenus() {
    const QStringList names = audioDevice().channelNamesArray();
    // Both menus are rebuilt to list every channel of the device, each with its index as data.
    for (QComboBox* menu : {mChannelAMenu, mChannelBMenu}) {
        menu->clear();
        for (int i = 0; i < names.size(); ++i)
            menu->addItem(names[i], qint64(i));
    }
    // After the refill the current choices are selected again, along with whether each one's
    // source is gone.
    KOPopUpButtonAdditions::selectChannel(*mChannelAMenu, inChannelA(), inChannelAGone());
    KOPopUpButtonAdditions::selectChannel(*mChannelBMenu, inChannelB(), inChannelBGone());
}

void KONetSendController::audioPropertiesChanged() {
    fillChannelMenus();
    // The menus first, then the base's own handling.
    KOInstrumentControllerWithoutPanel::audioPropertiesChanged();
}

// "(removed source)" says what became of the choice; it is nothing to choose.
void KONetSendController::chooseFromMenu(QComboBox* menu, int row,
                                         void (KONetSendController::*setter)(qint64)) {
    const qint64 channel = menu->itemData(row).toLongLong();
    if (channel != KOPopUpButtonAdditions::kRemovedSourceTag)
        (this->*setter)(channel);
}

bool KONetSendController::inChannelAGone() const {
    // False before the instrument exists.
    return mInstrument && mInstrument->ChoiceA().gone;
}

bool KONetSendController::inChannelBGone() const {
    return mInstrument && mInstrument->ChoiceB().gone;
}

qint64 KONetSendController::inChannelA() const {
    return mInstrument ? qint64(mInstrument->ChannelA()) : qint64(0xFFFFFFFF);
}

qint64 KONetSendController::inChannelB() const {
    return mInstrument ? qint64(mInstrument->ChannelB()) : qint64(0xFFFFFFFF);
}

void KONetSendController::setInChannelA(qint64 channel) {
    if (!mInstrument)
        return;
    // Negative values become 0 before the cast, so -1 chooses channel 0; no upper bound is applied
    // here.
    mInstrument->SetChannelA(std::uint32_t(std::max<qint64>(channel, 0)));
    // Reselected from the instrument's channel, not from the value asked for; before buildWindow
    // there is no menu to update.
    if (mChannelAMenu)
        KOPopUpButtonAdditions::selectChannel(*mChannelAMenu, inChannelA(), inChannelAGone());
}

void KONetSendController::setInChannelB(qint64 channel) {
    if (!mInstrument)
        return;
    mInstrument->SetChannelB(std::uint32_t(std::max<qint64>(channel, 0)));
    if (mChannelBMenu)
        KOPopUpButtonAdditions::selectChannel(*mChannelBMenu, inChannelB(), inChannelBGone());
}

void KONetSendController::setName(const QString& newName) {
    // A null string changes nothing; an empty one is refused only once the sender exists.
    if (newName.isNull())
        return;
    // Before the sender exists the name is only the window's; the sender is made under it.
    if (!mInstrument) {
        KOInstrumentControllerWithoutPanel::setName(newName);
        return;
    }
    if (newName.trimmed().isEmpty()) {
        koru::log::warn("{}: an empty name is refused, the sender keeps its name",
                        name().toStdString());
        return;
    }
    KOInstrumentControllerWithoutPanel::setName(newName);
    // Announcing again drops a connected receiver: only for a name that really changed.
    const std::string serviceName = newName.toStdString();
    if (mInstrument->Unit().serviceName() != serviceName)
        mInstrument->Unit().setServiceName(serviceName);
}

QMenu* KONetSendController::instrumentMenu() {
    // Built on the first call and kept, so the format submenu is added only once.
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addSubmenu(menu, streamFormatMenu(), kFormatMenuTag);
        menu.addSeparator();
        // The check marks are brought up to date each time the menu opens.
        connect(&menu, &QMenu::aboutToShow, this, [this] { showFormat(); });
    }
    return KOInstrumentControllerWithoutPanel::instrumentMenu();
}

std::unique_ptr<QMenu> KONetSendController::streamFormatMenu() {
    auto menu = std::make_unique<QMenu>(QString::fromLatin1(kFormatMenuTitle));
    for (std::uint32_t index : kCarriedFormats) {
        // Each item's tag is its format index; choosing it sets that format.
        QAction* item = KOMenuAdditions::addItemWithTitle(
            *menu, QString::fromUtf8(koru::netaudio::formatName(index)), this,
            [this](QAction* chosen) {
                setFormat(std::uint32_t(KOMenuItemAdditions::tag(*chosen)));
            },
            qint64(index));
        item->setCheckable(true);
    }
    return menu;
}

bool KONetSendController::setFormat(std::uint32_t index) {
    // Refuses any format outside the carried list, and any call before the instrument exists;
    // restoreFormat relies on that false.
    if (!mInstrument || !koru::netaudio::isCarriedFormat(index))
        return false;
    // A change makes the sender listen again, dropping its receiver: only for a new format.
    if (mInstrument->Unit().formatIndex() != index)
        mInstrument->Unit().setFormatIndex(index);
    // Shown even when unchanged, so the combo box and menu match the format in use.
    showFormat();
    return true;
}

void KONetSendController::showFormat() {
    if (!mInstrument)
        return;
    const std::uint32_t current = mInstrument->Unit().formatIndex();
    // findData gives -1 for an index missing from the menu, which clears the combo box's
    // selection.
    if (mFormatMenu)
        mFormatMenu->setCurrentIndex(mFormatMenu->findData(current));
    if (!mInstrumentMenu)
        return;
    // The format submenu is found by its tag in the instrument menu, which stays unbuilt until
    // first asked for.
    QAction* item = KOMenuAdditions::itemWithTag(*mInstrumentMenu, kFormatMenuTag);
    if (item && item->menu())
        KOMenuAdditions::checkItemWithTag(*item->menu(), qint64(current));
}

void KONetSendController::restoreFormat(const QVariantMap& dictionary) {
    // A missing key gives the default format, which setFormat takes.
    const std::uint32_t saved =
        ZODictionary::unsignedIntForKey(dictionary, text(kFormatKey), kDefaultFormat);
    if (setFormat(saved))
        return;
    // The default is set before the notice, so the notice names the format actually in use.
    setFormat(kDefaultFormat);
    reportRefusedFormat(saved);
}

void KONetSendController::reportRefusedFormat(std::uint32_t index) {
    const char* savedName = koru::netaudio::formatName(index);
    // A saved index with no name is shown by its number, for example "number 42".
    const QString saved = savedName ? QStringLiteral("\"%1\"").arg(QString::fromUtf8(savedName))
                                    : QStringLiteral("number %1").arg(index);
    const QString fallback = QString::fromUtf8(koru::netaudio::formatName(kDefaultFormat));
    // The log line gives the raw index, and the alert the name where there is one.
    koru::log::warn("{}: the saved format {} cannot be sent; it sends {} instead",
                    name().toStdString(), index, fallback.toStdString());
    // Copied into the queued call, so it outlives this function.
    koru::Alert alert;
    alert.messageText = QString::fromLatin1(kRefusedFormatTitle);
    alert.informativeText =
        QStringLiteral("\"%1\" was saved with the format %2, which KORU cannot send. It sends "
                       "\"%3\" instead; another format can be chosen in its window or in its "
                       "Format menu.")
            .arg(name(), saved, fallback);
    // Told once the session has been restored, not in the middle of it; a sender closed before
    // then takes its notice with it.
    QMetaObject::invokeMethod(
        this, [alert] { koru::uiPrompter().runModal(alert); }, Qt::QueuedConnection);
}

bool KONetSendController::setPort(qint64 port) {
    // Only 1 to 65535 are taken: 0 or 70000 are logged and refused without touching the unit.
    if (port < 1 || port > 65535) {
        koru::log::warn("{}: port {} refused", name().toStdString(), port);
        return false;
    }
    // The unit's own answer is returned as it is.
    return mInstrument->Unit().setPort(std::uint32_t(port));
}

void KONetSendController::setPassword(const QString& password) {
    // Needs the instrument, so only after initWithWindowNibName.
    mInstrument->Unit().setPassword(password.toStdString());
}

namespace {

// Listening, a receiver on its way in or connected: the sender is on the network.
bool isOffered(int status) {
    // Relies on the order of NetStatus: Connected through Listening, both included, are the
    // offered states.
    return status >= int(NetStatus::Connected) && status <= int(NetStatus::Listening);
}

} // namespace

void KONetSendController::changeConnectionStatus() {
    koru::netaudio::NetSendUnit& unit = mInstrument->Unit();
    // While offered, one press takes the sender off the network.
    if (isOffered(int(unit.status()))) {
        unit.connect(false);
        return;
    }
    // Off, or on but not listening (its port could not be had): offered afresh.
    unit.connect(false);
    unit.connect(true);
}

void KONetSendController::showStatus(NetStatus status) {
    const int v = int(status);
    // Set on the first Connected; nothing in this class resets it.
    if (status == NetStatus::Connected)
        mHasBeenConnected = true;
    // "Connect" only while the sender is off the network: pressed while it listens, the button
    // takes it off.
    mConnectButton->setText(isOffered(v) ? QStringLiteral("Disconnect")
                                         : QStringLiteral("Connect"));
    // A status without text leaves the field empty.
    const char* label = koru::netaudio::netStatusText(v);
    mStatusField->setText(label ? QString::fromLatin1(label) : QString());
    koru::netaudio::showStatusLight(mStatusLight, v);
    // Listening again after a change of port, name or format: the port may have moved.
    if (!mPortField->hasFocus())
        showPort();
}

void KONetSendController::showFailedTries() {
    if (!mInstrument || !mFailedTriesField)
        return;
    const auto failed = mInstrument->Unit().failedTries();
    // Until the first failure the field stays hidden; once shown it is only updated, never hidden
    // again.
    if (failed.inAll == 0)
        return;
    // For example 3 failures, the last 2 from one network, read "3 failed password tries; the last
    // from" that network "(2 from there)"; an empty network name reads as an unknown network.
    mFailedTriesField->setText(
        QStringLiteral("%1 failed password %2;\nthe last from %3 (%4 from there)")
            .arg(failed.inAll)
            .arg(failed.inAll == 1 ? QStringLiteral("try") : QStringLiteral("tries"))
            .arg(QString::fromStdString(failed.network.empty() ? "an unknown network"
                                                               : failed.network))
            .arg(failed.inNetwork));
    mFailedTriesField->show();
}

void KONetSendController::showPort() {
    // The port actually listened on, which is the one asked for only when that was free.
    mPortField->setText(QString::number(mInstrument->Unit().port()));
}

bool KONetSendController::inChannelAWaiting() const {
    // False before the instrument exists.
    return mInstrument && mInstrument->ChoiceA().waiting;
}

bool KONetSendController::inChannelBWaiting() const {
    return mInstrument && mInstrument->ChoiceB().waiting;
}
