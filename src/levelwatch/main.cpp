#include "levelwatch/KORemoteLevelwatcher.h"
#include "platform/dnssd/ServiceDiscovery.h"
#include "platform/link/LevelwatcherProtocol.h"
#include "platform/link/LinkConnection.h"
#include "platform/log/Log.h"

#include <QCoreApplication>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr rlim_t kWantedFiles = 4096;
} // namespace

// The SPL network service. KORU starts it with one end of a socket pair; it serves HTTP for as
// long as that link is open and exits as soon as it closes (KORU quit, crashed or was killed),
// so no orphan keeps the port.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("levelwatch");
    std::setlocale(LC_NUMERIC, "C");
    koru::log::init("levelwatch");
    // Every connection may hold a socket and the page file it sends: room for both at the
    // server's 512 connections, where the usual soft limit of 1024 descriptors is short.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kWantedFiles) {
        files.rlim_cur = std::min<rlim_t>(kWantedFiles, files.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
            koru::log::warn("levelwatch: open files stay limited to {}", files.rlim_cur);
    }

    const std::optional<int> fd = koru::link::inheritedLinkFd();
    if (!fd) {
        koru::log::error("levelwatch is started by KORU only (no link in {})",
                         koru::link::kLinkFdVariable);
        return 2;
    }

    std::mutex mutex;
    std::condition_variable ended;
    bool closed = false;
    std::unique_ptr<KORemoteLevelwatcher> server;
    koru::link::LinkConnection link(
        *fd,
        [&server](const QString& op, const QVariantMap& args) {
            return server->handleCall(op, args);
        },
        [&] {
            std::lock_guard lock(mutex);
            closed = true;
            ended.notify_all();
        });
    KOLinkDataFetcher fetcher(link);
    // Announced as the web server it is; without an Avahi daemon this does nothing (logged once)
    // and the server serves all the same.
    const auto publish = [](std::uint16_t port) -> std::shared_ptr<void> {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return koru::dnssd::publish(KORemoteLevelwatcher::serviceName(host), "_http._tcp", port);
    };
    server = std::make_unique<KORemoteLevelwatcher>(fetcher, publish);
    link.start();
    koru::log::info("levelwatch started");

    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return closed; });
    lock.unlock();
    koru::log::info("levelwatch: KORU closed the link; quitting");
    koru::log::logger().flush();
    // HTTP workers may sit in a client's read timeout: end the process now, which closes the port
    // with it, rather than wait for them.
    std::_Exit(0);
}
