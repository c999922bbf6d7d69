#pragma once

// Connections queued on a listening Unix socket until its queue is full, as clients that keep
// knocking on a stopped server leave them. Header-only; closed with the object.

#include <QString>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace koru::test {

class FullSocketQueue {
public:
    explicit FullSocketQueue(const QString& path, int limit = 10000) {
        const QByteArray name = path.toLocal8Bit();
        sockaddr_un address{};
        if (name.isEmpty() || name.size() >= int(sizeof address.sun_path))
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        for (int i = 0; i < limit; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                m_queued.push_back(fd);
                continue;
            }
            const int error = errno;
            ::close(fd);
            m_full = error == EAGAIN; // anything else: nobody listens there
            return;
        }
    }
    ~FullSocketQueue() {
        for (const int fd : m_queued)
            ::close(fd);
    }
    FullSocketQueue(const FullSocketQueue&) = delete;
    FullSocketQueue& operator=(const FullSocketQueue&) = delete;

    // Whether the listener turned a connection away: a blocking connect would wait there now.
    bool full() const { return m_full; }
    std::size_t queued() const { return m_queued.size(); }

private:
    std::vector<int> m_queued;
    bool m_full = false;
};

} // namespace koru::test
