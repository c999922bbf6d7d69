/*
 * Builds the receive window's controls, makes the receive input with its control object, and ties
 * the service browser's list and lookups to the unit's connect and retry calls. A connection
 * starts at connectSelected, goes through an asynchronous lookup to connectToEndpoints and binds
 * the receiver to mFollowed. From then on each retry report, each Connecting or NotConnected
 * status and each finding for that name runs followSender, which keeps at most one lookup in
 * flight and points the unit's retries at the newest address. Status reports come through the
 * control's listener and redraw the light, button, failure and host fields.
 */
#include "KOAuxNetReceiveWrapper.h"

#include "netaudio/NetStatus.h"
#include "netaudio/ui/NetStatusLight.h"
#include "netaudio/ui/PasswordHint.h"
#include "platform/audio/AudioUnitInstance.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <utility>

using koru::netaudio::NetServiceBrowser;
using koru::netaudio::NetStatus;

KOAuxNetReceiveWrapper::KOAuxNetReceiveWrapper(Services services)
    : KOAuxInWrapper(QString::fromLatin1(kNibName)), mServices(std::move(services)) {
    window()->setWindowTitle(tr("Net Receive"));
    buildControls();
    // Made after buildControls, since both callbacks touch the table or the followed name; the
    // second one gets a sender's name from the browser and starts a new lookup only for the
    // followed sender.
    mBrowser = std::make_unique<NetServiceBrowser>([this] { reloadServices(); },
                                                   [this](const std::string& name) {
                                                       if (name == mFollowed)
                                                           followSender();
                                                   });
}

KOAuxNetReceiveWrapper::~KOAuxNetReceiveWrapper() {
    close();
    // No status report or finding may reach the controls once they go; the control object
    // stops listening to the input before the input goes.
    mBrowser.reset();
    mControl.reset();
    // Takes the controls back out of the scroll view so this local deletes them at the end of the
    // destructor; when the window never showed them, mControlsKept still holds them instead.
    const std::unique_ptr<QWidget> shown(scrollView()->takeWidget());
    mControlsKept.reset();
    // The base's generator pointer is cleared before the input it points to is freed.
    setGenerator(nullptr);
    mNetReceive.reset();
}

std::unique_ptr<KOAuxNetReceiveWrapper> KOAuxNetReceiveWrapper::make(Services services) {
    auto wrapper = std::make_unique<KOAuxNetReceiveWrapper>(std::move(services));
    // When init() fails (no output), the half-made wrapper is destroyed here and the caller gets
    // null.
    return wrapper->init() ? std::move(wrapper) : nullptr;
}

std::unique_ptr<KOAuxNetReceiveWrapper>
KOAuxNetReceiveWrapper::makeWithDictionary(const QVariantMap& dictionary, Services services) {
    auto wrapper = std::make_unique<KOAuxNetReceiveWrapper>(std::move(services));
    return wrapper->initWithDictionary(dictionary) ? std::move(wrapper) : nullptr;
}

koru::AuxInputWrapperFactory KOAuxNetReceiveWrapper::factory(Services services) {
    return koru::auxInputWrapperFactory<KOAuxNetReceiveWrapper>(std::move(services));
}

bool KOAuxNetReceiveWrapper::init() {
    if (!createReceiver())
        return false;
    // Set after createReceiver, on the input it just made.
    setOutputVolume(1.0);
    // A new receiver shows its window at once; a restored one leaves that to the base's
    // dictionary.
    showWindow(nullptr);
    return true;
}

bool KOAuxNetReceiveWrapper::initWithDictionary(const QVariantMap& dictionary) {
    if (!createReceiver())
        return false;
    KOAuxInWrapper::initWithDictionary(dictionary);
    // Set after the base has read the dictionary, so 1.0 is what the input ends with.
    setOutputVolume(1.0);
    return true;
}

bool KOAuxNetReceiveWrapper::createReceiver() {
    // showWindow and both inits call this; a second call must not make a second input or control.
    if (mNetReceive)
        return true;
    try {
        // An empty output service hands the input a null unit; the catch covers a CAException
        // thrown while making the input.
        auto output = mServices.output ? mServices.output() : nullptr;
        mNetReceive = std::make_unique<KOAuxInNetReceive>(std::move(output));
    } catch (const CAException& failure) {
        koru::log::error("Net receive: its output could not be made (status {})",
                         failure.GetError());
        return false;
    }
    // The control is made on the input's receiver; later calls test mControl to know whether a
    // receiver exists.
    setGenerator(mNetReceive.get());
    mControl = std::make_unique<ZOObjCNetReceiveAU>(mNetReceive->Receiver());
    // Reports reach showStatus on this thread at most once a second; an empty clock leaves the
    // listener its own.
    mControl->setListenerDelegate([this](NetStatus status) { showStatus(int(status)); },
                                  mServices.clock);
    // Each connection the unit found refused or ended looks the followed sender up again.
    mControl->setRetryDelegate([this] { followSender(); });
    return true;
}

void KOAuxNetReceiveWrapper::showWindow(const void* sender) {
    if (createReceiver())
        KOAuxInWrapper::showWindow(sender);
}

// Hands ownership of the controls to the window; any later call gets null, as the pointer is then
// already released.
QWidget* KOAuxNetReceiveWrapper::createViewForAU(koru::AudioSource&) {
    // The receiver's own controls stand where a unit's view would.
    return mControlsKept.release();
}

QVariantMap KOAuxNetReceiveWrapper::dictionaryRepresentation() const {
    QVariantMap dictionary = KOAuxInWrapper::dictionaryRepresentation();
    // Without a receiver only the base's keys are written.
    if (mNetReceive)
        dictionary.insert(QString::fromLatin1(kParameterDictionaryKey),
                          parameterDictionaryForAudioUnit(mNetReceive->Source()));
    return dictionary;
}

void KOAuxNetReceiveWrapper::buildControls() {
    // Owned here until createViewForAU hands them over; mControls stays a plain pointer to them as
    // every widget's parent.
    mControlsKept = std::make_unique<QWidget>();
    mControls = mControlsKept.get();
    mControls->setObjectName(QStringLiteral("netReceiveControls"));
    auto* layout = new QVBoxLayout(mControls);

    // One column and one row per sender name, filled by reloadServices.
    mServiceTable = new QTableWidget(0, 1, mControls);
    mServiceTable->setObjectName(QStringLiteral("serviceTable"));
    auto* column = new QTableWidgetItem(tr("Senders"));
    // The column is tagged with kServiceColumn in UserRole, apart from its translated title.
    column->setData(Qt::UserRole, QString::fromLatin1(kServiceColumn));
    mServiceTable->setHorizontalHeaderItem(0, column);
    mServiceTable->horizontalHeader()->setStretchLastSection(true);
    mServiceTable->verticalHeader()->hide();
    // Read-only rows, selected whole and one at a time: connectSelected reads a single current
    // row.
    mServiceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mServiceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mServiceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(mServiceTable, 1);

    auto* password = new QHBoxLayout;
    password->addWidget(new QLabel(tr("Password:"), mControls));
    mPasswordField = new QLineEdit(mControls);
    mPasswordField->setObjectName(QStringLiteral("passwordField"));
    mPasswordField->setEchoMode(QLineEdit::Password);
    mPasswordField->setToolTip(
        tr("Only keeps casual listeners out; the audio itself travels unencrypted."));
    password->addWidget(mPasswordField, 1);
    layout->addLayout(password);
    auto* passwordHint = new QLabel(mControls);
    passwordHint->setObjectName(QStringLiteral("passwordHint"));
    koru::netaudio::followPasswordHint(mPasswordField, passwordHint);
    layout->addWidget(passwordHint);

    auto* status = new QHBoxLayout;
    mStatusLight = new QLabel(mControls);
    mStatusLight->setObjectName(QStringLiteral("statusLight"));
    mStatusLight->setFixedSize(12, 12);
    mStatusLight->hide(); // until the first status report
    status->addWidget(mStatusLight);
    mStatusField = new QLabel(mControls);
    mStatusField->setObjectName(QStringLiteral("statusField"));
    status->addWidget(mStatusField, 1);
    mConnectButton = new QPushButton(tr("Connect"), mControls);
    mConnectButton->setObjectName(QStringLiteral("connectButton"));
    status->addWidget(mConnectButton);
    layout->addLayout(status);
    // Why the last connection failed, while it is not connected.
    mFailureField = new QLabel(mControls);
    mFailureField->setObjectName(QStringLiteral("failureField"));
    // Hidden until showStatus has a failure text to show.
    mFailureField->hide();
    layout->addWidget(mFailureField);

    mHostField = new QLineEdit(mControls);
    mHostField->setObjectName(QStringLiteral("hostField"));
    mHostField->setReadOnly(true);
    mHostField->hide(); // shown while connected
    layout->addWidget(mHostField);

    // The clicked cell's coordinates are ignored: connectSelected reads the table's current row.
    connect(mServiceTable, &QTableWidget::cellDoubleClicked, this,
            [this](int, int) { connectSelected(); });
    connect(mPasswordField, &QLineEdit::editingFinished, this, [this] { setPassword(); });
    // The button's role follows the last status report: it disconnects only while showStatus last
    // saw Connected.
    connect(mConnectButton, &QPushButton::clicked, this, [this] {
        if (mButtonDisconnects)
            disconnectReceiver();
        else
            connectSelected();
    });
}

void KOAuxNetReceiveWrapper::reloadServices() {
    // The selection is remembered by name, since rows may shift when senders come and go.
    const QString selected =
        mServiceTable->currentItem() ? mServiceTable->currentItem()->text() : QString();
    const auto& names = mBrowser->names();
    mServiceTable->setRowCount(int(names.size()));
    for (int row = 0; row < int(names.size()); ++row) {
        // setItem gives the table ownership of each new item and deletes the one it replaces.
        auto* item = new QTableWidgetItem(QString::fromStdString(names[std::size_t(row)]));
        // Flags without ItemIsEditable, on top of the table's NoEditTriggers.
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        mServiceTable->setItem(row, 0, item);
        if (!selected.isEmpty() && item->text() == selected)
            mServiceTable->setCurrentCell(row, 0);
    }
}

void KOAuxNetReceiveWrapper::connectSelected() {
    const int row = mServiceTable->currentRow();
    const auto& names = mBrowser->names();
    // Nothing happens without a control, a current row inside the browser's list and an actual
    // selection; a current row can linger with nothing selected.
    if (!mControl || row < 0 || row >= int(names.size()) ||
        mServiceTable->selectedItems().isEmpty())
        return;
    // Copied, because the browser's list may change before the lookup answers.
    const std::string name = names[std::size_t(row)];
    setPassword(); // what the field holds now, even when not yet confirmed
    // The lookup may answer after this window is gone; the QPointer then turns that answer into
    // nothing.
    QPointer<KOAuxNetReceiveWrapper> self(this);
    mBrowser->resolve(name, [self, name](std::vector<NetServiceBrowser::Endpoint> found) {
        if (self)
            self->connectToEndpoints(name, found);
    });
}

void KOAuxNetReceiveWrapper::connectToEndpoints(
    const std::string& name, const std::vector<NetServiceBrowser::Endpoint>& found) {
    if (!mControl)
        return;
    // A failed lookup leaves mFollowed and the status as they were.
    if (found.empty()) {
        koru::log::warn("Net receive: \"{}\" could not be looked up", name);
        return;
    }
    // Set before connecting, so the name stays followed even when the connect throws.
    mFollowed = name;
    try {
        mControl->connect(found.back().address, found.back().port, name);
    } catch (const std::exception& failure) {
        // An exception from the unit is logged, and the window stays as it was.
        koru::log::error("Net receive: connecting to \"{}\" failed: {}", name, failure.what());
    }
}

void KOAuxNetReceiveWrapper::disconnectReceiver() {
    // Cleared first: with no followed name, later retry reports and findings start no lookup.
    mFollowed.clear();
    if (mControl)
        mControl->connect(false);
}

void KOAuxNetReceiveWrapper::followSender() {
    if (mFollowed.empty() || !mControl)
        return;
    // While a lookup is under way, the wish is kept and run once it answers.
    if (mLookingUp) {
        mLookAgain = true;
        return;
    }
    mLookingUp = true;
    QPointer<KOAuxNetReceiveWrapper> self(this);
    mBrowser->resolve(
        mFollowed, [self, name = mFollowed](std::vector<NetServiceBrowser::Endpoint> found) {
            if (!self)
                return;
            // Cleared before the rerun below, so followSender can start a new lookup.
            self->mLookingUp = false;
            // The user may have picked another sender, or none, meanwhile.
            if (self->mFollowed == name && !found.empty() && self->mControl)
                self->mControl->unit().followTo(found.back().address, found.back().port);
            // However many wishes came during this lookup, exactly one more runs; the flag is
            // reset first so that lookup can set it again.
            if (std::exchange(self->mLookAgain, false))
                self->followSender();
        });
}

void KOAuxNetReceiveWrapper::setPassword() {
    if (mControl)
        mControl->setPassword(mPasswordField->text().toStdString());
}

void KOAuxNetReceiveWrapper::showStatus(int status) {
    // The light appears on the first report and stays.
    mStatusLight->show();
    const char* label = koru::netaudio::netStatusText(status);
    // A status without text leaves the field empty.
    mStatusField->setText(label ? QString::fromLatin1(label) : QString());
    koru::netaudio::showStatusLight(mStatusLight, status);
    // Only Connected turns the button into Disconnect; Connecting still offers Connect.
    mButtonDisconnects = status == int(NetStatus::Connected);
    mConnectButton->setText(mButtonDisconnects ? tr("Disconnect") : tr("Connect"));
    // Read now rather than carried with the report: reports come at most once a second, and the
    // reason must match the status they show.
    const char* failure = mControl && status != int(NetStatus::Connected)
                              ? koru::netaudio::netFailureText(mControl->unit().failure())
                              : nullptr;
    QString failureText = failure ? QString::fromLatin1(failure) : QString();
    // The sender's address and next try are added only when the unit can say which sender refused
    // the password; otherwise the plain text stays.
    if (failure && mControl->unit().failure() == koru::netaudio::NetFailure::WrongPassword)
        if (const auto where = mControl->unit().passwordFailure()) {
            // Which sender refused it, and whether and when the receiver asks it again.
            failureText += QStringLiteral(" at ") + QString::fromStdString(where->host);
            if (where->nextTry) {
                // fromMSecsSinceEpoch reads the count as milliseconds since the Unix epoch and
                // shows local time; for example 3,723,000 ms past a midnight UTC shows as 01:02:03
                // on a UTC clock.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    where->nextTry->time_since_epoch());
                failureText +=
                    QStringLiteral("; next try at ") +
                    QDateTime::fromMSecsSinceEpoch(ms.count()).toString(QStringLiteral("HH:mm:ss"));
            } else {
                failureText += QStringLiteral("; not tried again");
            }
        }
    mFailureField->setText(failureText);
    // Shown exactly when there is a failure text, so the added address is never shown alone.
    mFailureField->setVisible(failure != nullptr);
    // Shown on Connected and hidden on NotConnected; other statuses leave it as it was, so it
    // stays visible while Connecting.
    if (status == int(NetStatus::Connected)) {
        mHostField->setText(mControl ? QString::fromStdString(mControl->host()) : QString());
        mHostField->show();
    } else if (status == int(NetStatus::NotConnected)) {
        mHostField->hide();
    }
    // Lost: where the sender answers may have changed without a new announcement reaching us.
    if (status == int(NetStatus::Connecting) || status == int(NetStatus::NotConnected))
        followSender();
}
