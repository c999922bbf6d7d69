/*
 * Runs a scripted D-Bus service on a private bus. A virtual object on its own thread takes every
 * method call on one path and records the member and arguments in state it shares with the owning
 * FakeBusService. It answers with what the responder returns, or with an UnknownMethod error when
 * the responder returns nothing. The constructor fills the state and starts the thread before
 * registering the object and the name. The destructor gives up the name and the path before
 * stopping the thread, whose finish deletes the object. sync() sends a call that the object
 * answers at once without recording it.
 */
#include "FakeBusService.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <utility>

namespace koru::test {

namespace {

// Member of the sync call: answered at once, never recorded and never passed to the responder.
const QString kSyncMember = QStringLiteral("KoruTestSync");
constexpr int kSyncTimeoutMs = 5000;

class RecordingObject : public QDBusVirtualObject {
public:
    explicit RecordingObject(std::shared_ptr<FakeBusService::State> state)
        : m_state(std::move(state)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Signals and replies that reach the path are declined, so only method calls get recorded
        // or answered.
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        if (message.member() == kSyncMember) {
            connection.send(message.createReply());
            return true;
        }
        {
            // Recorded before the responder runs, so a test that has seen the reply also finds the
            // call in calls().
            std::lock_guard lock(m_state->mutex);
            m_state->calls.push_back({message.member(), message.arguments()});
        }
        const std::optional<QVariantList> reply = m_state->responder(message);
        if (reply)
            connection.send(message.createReply(*reply));
        else
            connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                     QStringLiteral("not answered by the fake")));
        // Returning true marks the message handled, so the bus library adds no reply of its own to
        // the one sent above.
        return true;
    }

private:
    std::shared_ptr<FakeBusService::State> m_state;
};

} // namespace

FakeBusService::FakeBusService(PrivateSessionBus& bus, QString service, QString path,
                               QString interface, Responder responder)
    : m_service(std::move(service)), m_path(std::move(path)), m_interface(std::move(interface)),
      m_connection(bus.connect(QStringLiteral("service"))), m_state(std::make_shared<State>()) {
    m_state->responder = std::move(responder);
    // Everything the service thread reads is in place before the thread starts, and the object
    // dies on that thread as it finishes: the thread start and the shared state's count are the
    // hand-overs the thread checker can see, the bus library's own locks are not.
    auto* object = new RecordingObject(m_state);
    object->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, object, &QObject::deleteLater);
    m_thread.start();
    m_registered =
        m_connection.registerVirtualObject(m_path, object, QDBusConnection::SingleNode) &&
        m_connection.registerService(m_service);
}

FakeBusService::~FakeBusService() {
    // Name and object go first, so the connection stops dispatching to the object before the
    // thread that owns it ends.
    m_connection.unregisterService(m_service);
    m_connection.unregisterObject(m_path);
    m_thread.quit();
    m_thread.wait();
}

// Copies taken under the lock, in arrival order, so the caller can read them while the service
// thread keeps appending.
std::vector<FakeBusService::Call> FakeBusService::calls(const QString& member) const {
    std::lock_guard lock(m_state->mutex);
    std::vector<Call> matching;
    for (const Call& call : m_state->calls)
        if (call.member == member)
            matching.push_back(call);
    return matching;
}

void FakeBusService::emitSignal(const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(m_path, m_interface, name);
    signal.setArguments(arguments);
    m_connection.send(signal);
}

// Blocks up to kSyncTimeoutMs; a reply and a timeout are both discarded, so a stuck service makes
// this return late rather than fail.
void FakeBusService::sync(QDBusConnection& client) {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(m_service, m_path, m_interface, kSyncMember);
    client.call(call, QDBus::Block, kSyncTimeoutMs);
}

} // namespace koru::test
