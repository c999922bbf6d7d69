/*
 * Holds POSIX helpers for IPv4 TCP: an owning descriptor, and listen, connect and accept calls
 * that all make non-blocking, close-on-exec sockets. The read and write helpers move what the
 * kernel takes or has now. EAGAIN, EWOULDBLOCK and EINTR count as "try again next turn"; any other
 * error counts as failure.
 */
#include "NetSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace koru::netaudio {

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed before the other's is taken.
        close();
        mFd = o.mFd;
        o.mFd = -1;
    }
    return *this;
}

void Socket::close() {
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

namespace {
bool makeAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // Only a numeric IPv4 address parses; a host name fails.
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}
} // namespace

Socket listenFrom(const std::string& address, std::uint16_t port, std::uint16_t& bound,
                  std::uint32_t tries) {
    // The loop counts in 32 bits, so port + tries cannot wrap. For example, port 65500 with 100
    // tries stops at 65535, after 36 ports.
    for (std::uint32_t p = port; p < std::uint32_t(port) + tries && p <= 65535; ++p) {
        sockaddr_in sa;
        // The address is the same for every port, so a parse failure ends the search.
        if (!makeAddress(address, std::uint16_t(p), sa))
            return {};
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s.valid())
            return {};
        const int one = 1;
        ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Room for a crowd of callers between two turns of the loop that answers them: a
        // caller finding the queue full waits a second for its next try.
        if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(s.fd(), 64) == 0) {
            // `bound` is written only on success and is left as it was on failure.
            bound = std::uint16_t(p);
            return s;
        }
    }
    return {};
}

Socket startConnect(const std::string& address, std::uint16_t port) {
    sockaddr_in sa;
    if (!makeAddress(address, port, sa))
        return {};
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid())
        return {};
    // EINPROGRESS means the connect goes on in the background; its outcome shows up later on the
    // socket.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
        return {};
    prepareStream(s);
    return s;
}

Socket acceptFrom(const Socket& listener) {
    // accept4 sets both flags at once. With nothing pending on the non-blocking listener, the
    // Socket comes back invalid.
    Socket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (s.valid())
        prepareStream(s);
    return s;
}

void prepareStream(const Socket& s) {
    ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool flushSome(const Socket& s, QByteArray& out) {
    while (!out.isEmpty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE.
        const ssize_t n = ::send(s.fd(), out.constData(), std::size_t(out.size()), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        out.remove(0, int(n));
    }
    return true;
}

bool readSome(const Socket& s, QByteArray& in, std::size_t limit) {
    char buffer[16384];
    for (std::size_t taken = 0; taken < limit;) {
        // Each recv asks for at most the buffer's 16 KiB or what is left of `limit`. The default
        // 64 KiB limit takes at most four full reads.
        const ssize_t n = ::recv(s.fd(), buffer, std::min(sizeof buffer, limit - taken), 0);
        if (n > 0) {
            in.append(buffer, int(n));
            taken += std::size_t(n);
            continue;
        }
        // Zero bytes means the peer closed the stream; what was read before stays in `in`.
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

std::string peerAddress(const Socket& s) {
    sockaddr_storage sa{};
    socklen_t size = sizeof sa;
    if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&sa), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
    else if (sa.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text,
                    sizeof text);
    // An unknown family leaves the text empty.
    return text;
}

} // namespace koru::netaudio
