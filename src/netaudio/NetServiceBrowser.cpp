/*
 * Merges the senders of this process's registry and those found by DNS-SD into one list of names,
 * counting for each name how many times each origin reports it. Both sources report from outside
 * the GUI thread, or under the registry's lock, so every finding is queued to the GUI thread.
 * There found() and removed() adjust a row's counts, and rebuild() publishes the names only when
 * they change. DNS-SD keys are kept by name so that resolve() can look a network sender up later,
 * while a sender of this process is answered straight from the registry.
 */
#include "NetServiceBrowser.h"

#include "NetAudioProtocol.h"
#include "ServiceRegistry.h"

#include "platform/desktop/MainThread.h"
#include "platform/dnssd/ServiceDiscovery.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace koru::netaudio {

// What the network's browser found, by name, for the lookups.
struct NetServiceBrowser::Network {
    // The last key found under each name. It is overwritten by each new finding and never erased
    // here, so a name lost from the network keeps its old key.
    std::map<std::string, dnssd::ServiceKey> keys; // GUI thread
    std::unique_ptr<dnssd::Browser> browser;
};

namespace {

// Runs `work` on the GUI thread unless the browser is gone by then. The network's callbacks
// come on its own thread and may outlive the browser's wish to hear them.
void onGuiThread(QPointer<NetServiceBrowser> browser,
                 std::function<void(NetServiceBrowser&)> work) {
    // Posted with the application as context, so the job still runs while the browser lives; the
    // QPointer decides whether the work runs.
    koru::platform::postToMainThread(QCoreApplication::instance(),
                                     [browser, work = std::move(work)] {
                                         // The QPointer is null once the browser is destroyed, so
                                         // a late callback does nothing.
                                         if (browser)
                                             work(*browser);
                                     });
}

} // namespace

NetServiceBrowser::NetServiceBrowser(std::function<void()> changed,
                                     std::function<void(const std::string&)> seen)
    : mChanged(std::move(changed)), mSeen(std::move(seen)) {
    // Queued even from this thread: the registry is locked while it tells us.
    mObserver = ServiceRegistry::instance().observe(
        [this](const ServiceRegistry::Service& service, bool isFound) {
            // Queued even on the GUI thread, because calling found() here would run the listeners
            // while the registry is still locked. The name is copied into the job, since `service`
            // is only a reference for the call.
            QMetaObject::invokeMethod(
                this,
                [this, name = service.name, isFound] {
                    if (isFound)
                        found(name, Origin::Process);
                    else
                        removed(name, Origin::Process);
                },
                Qt::QueuedConnection);
        });
    mNetwork = std::make_unique<Network>();
    // The DNS-SD callbacks capture a QPointer rather than `this`, because they may fire on their
    // own thread after the browser is gone.
    QPointer<NetServiceBrowser> self(this);
    mNetwork->browser = std::make_unique<dnssd::Browser>(
        kServiceType,
        [self](const dnssd::ServiceKey& key) {
            onGuiThread(self, [key](NetServiceBrowser& browser) {
                // The key is stored before found() runs, so a resolve() started from `seen`
                // already finds it.
                browser.mNetwork->keys[key.name] = key;
                browser.found(key.name, Origin::Network);
            });
        },
        [self](const dnssd::ServiceKey& key) {
            onGuiThread(self, [key](NetServiceBrowser& browser) {
                browser.removed(key.name, Origin::Network);
            });
        });
}

NetServiceBrowser::~NetServiceBrowser() {
    // Browsing stops before the registry observer is removed. Jobs already queued are dropped by
    // the QPointer check.
    mNetwork.reset(); // stops browsing
    ServiceRegistry::instance().unobserve(mObserver);
}

void NetServiceBrowser::found(const std::string& name, Origin origin) {
    log::info("Add Service: {}", name);
    auto it =
        std::find_if(mRows.begin(), mRows.end(), [&](const Row& r) { return r.name == name; });
    if (it == mRows.end())
        it = mRows.insert(mRows.end(), Row{name});
    (origin == Origin::Process ? it->inProcess : it->onNetwork) += 1;
    rebuild();
    // Runs on every finding, even when rebuild() changed nothing.
    if (mSeen)
        mSeen(name);
}

void NetServiceBrowser::removed(const std::string& name, Origin origin) {
    log::info("Remove Service: {}", name);
    const auto it =
        std::find_if(mRows.begin(), mRows.end(), [&](const Row& r) { return r.name == name; });
    // A removal for a name never found is ignored.
    if (it == mRows.end())
        return;
    int& count = origin == Origin::Process ? it->inProcess : it->onNetwork;
    // The count is clamped at zero, so an extra removal cannot leave it negative.
    count = std::max(0, count - 1);
    // The row stays until both origins have dropped it, e.g. inProcess 0 and onNetwork 1 keeps it
    // listed.
    if (it->inProcess == 0 && it->onNetwork == 0)
        mRows.erase(it);
    rebuild();
}

void NetServiceBrowser::rebuild() {
    std::vector<std::string> names;
    names.reserve(mRows.size());
    for (const Row& row : mRows)
        names.push_back(row.name);
    // A change of counts alone leaves the names the same, so `changed` does not fire.
    if (names == mNames)
        return;
    mNames = std::move(names);
    if (mChanged)
        mChanged();
}

void NetServiceBrowser::resolve(const std::string& name,
                                std::function<void(std::vector<Endpoint>)> done) {
    // The registry is asked first, so a sender of this process gets its one endpoint at once, even
    // if it is also announced on the network.
    if (const auto local = ServiceRegistry::instance().resolve(name)) {
        done({Endpoint{local->host, local->port}});
        return;
    }
    const auto key = mNetwork->keys.find(name);
    if (key == mNetwork->keys.end()) {
        // An unknown name answers synchronously, with no endpoints.
        done({});
        return;
    }
    QPointer<NetServiceBrowser> self(this);
    // The answer comes on the DNS-SD side's thread. An empty optional means the lookup failed or
    // timed out.
    dnssd::resolve(key->second, std::chrono::milliseconds(kResolveTimeoutMs),
                   [self, done = std::move(done)](std::optional<dnssd::Resolved> resolved) {
                       std::vector<Endpoint> endpoints;
                       // Only IPv4 addresses are used, one endpoint each, all on the resolved
                       // port.
                       if (resolved)
                           for (const std::string& address : resolved->ipv4Addresses)
                               endpoints.push_back({address, resolved->port});
                       // The result is taken to the GUI thread and dropped if the browser is gone.
                       onGuiThread(self,
                                   [done, endpoints](NetServiceBrowser&) { done(endpoints); });
                   });
}

} // namespace koru::netaudio
