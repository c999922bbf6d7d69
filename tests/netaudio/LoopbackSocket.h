#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace koru::netaudio::test {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return sa;
}

// A TCP connection to `port` on this machine, or -1 when nothing listens there.
inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL: a peer that has hung up makes this fail, not kill the test with SIGPIPE.
inline bool sendAll(int fd, const QByteArray& bytes) {
    return bytes.isEmpty() || ::send(fd, bytes.constData(), std::size_t(bytes.size()),
                                     MSG_NOSIGNAL) == ssize_t(bytes.size());
}

} // namespace koru::netaudio::test
