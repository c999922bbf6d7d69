#include "levelwatch/LevelwatchHttpServer.h"

#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace koru::levelwatch {

namespace {

using Clock = std::chrono::steady_clock;
using Handler = std::function<void(const httplib::Request&, httplib::Response&, KOStaticBody&)>;
// The most bytes the data document a request asks for can take, before it is asked for; 0 for
// a request whose answer is small or no data document.
using DocumentBound = std::function<std::size_t(const httplib::Request&)>;

// How long a worker waits for a next request that follows an answer at once.
constexpr auto kLinger = std::chrono::milliseconds(2);

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Unknown";
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a comma-separated header value holds `token` (as "Connection: keep-alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view part = value.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
            part.remove_suffix(1);
        if (equalsIgnoringCase(part, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The whole answer as it goes on the wire: the status line, the response's own headers, then
// the length and connection headers this server owns, each once.
// A static body is sent apart: `staticLength` is its length.
std::string serialise(const httplib::Response& response, bool head, bool close,
                      bool keepAliveHeader, std::optional<std::uint64_t> staticLength = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Content-Length") ||
            equalsIgnoringCase(name, "Keep-Alive") || equalsIgnoringCase(name, "Transfer-Encoding"))
            continue;
        out += name + ": " + value + "\r\n";
    }
    out +=
        "Content-Length: " + std::to_string(staticLength ? *staticLength : response.body.size()) +
        "\r\n";
    if (close)
        out += "Connection: close\r\n";
    else if (keepAliveHeader)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head && !staticLength)
        out += response.body;
    return out;
}

httplib::Response plainAnswer(int status) {
    httplib::Response response;
    response.status = status;
    if (status == 405)
        response.set_header("Allow", "GET, HEAD");
    response.set_content(reasonPhrase(status), "text/plain; charset=utf-8");
    return response;
}

// What the receiving thread made of the bytes a connection has sent so far.
struct Parsed {
    enum class Kind { NeedMore, Request, Refused };
    Kind kind = Kind::NeedMore;
    int status = 0;           // Refused: the answer's status
    std::size_t consumed = 0; // Request: bytes of head and body
    bool head = false;        // HEAD: no body in the answer
    bool keepAlive = false;   // the client lets the connection stay open
    bool http10 = false;      // kept open only when asked, and then said so
    httplib::Request request;
};

Parsed refused(int status) {
    Parsed p;
    p.kind = Parsed::Kind::Refused;
    p.status = status;
    return p;
}

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr)
            return false;
    }
    return true;
}

bool isVisibleText(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t') || u == 127)
            return false;
    }
    return true;
}

// Reads one request from the front of `buffer`: the request line, the header lines and a body
// of the length declared (read and dropped: no route takes one).
Parsed parseRequest(const std::string& buffer, const LevelwatchHttpLimits& limits) {
    const std::size_t lineEnd = buffer.find("\r\n");
    if (lineEnd == std::string::npos) {
        if (buffer.size() > limits.maxRequestLineBytes)
            return refused(414);
        return {};
    }
    if (lineEnd > limits.maxRequestLineBytes)
        return refused(414);
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (buffer.size() > limits.maxHeadBytes)
            return refused(431);
        return {};
    }
    if (headEnd + 4 > limits.maxHeadBytes)
        return refused(431);

    Parsed p;
    p.kind = Parsed::Kind::Request;
    httplib::Request& request = p.request;
    const std::string_view line(buffer.data(), lineEnd);
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace || !isVisibleText(line))
        return refused(400);
    request.method = std::string(line.substr(0, firstSpace));
    request.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    request.version = std::string(line.substr(lastSpace + 1));
    if (!isToken(request.method) || request.target.empty() ||
        request.target.find(' ') != std::string::npos)
        return refused(400);
    if (request.version == "HTTP/1.0")
        p.http10 = true;
    else if (request.version != "HTTP/1.1")
        return refused(400);

    std::size_t at = lineEnd + 2;
    while (at < headEnd + 2) {
        const std::size_t end = buffer.find("\r\n", at);
        const std::string_view header(buffer.data() + at, end - at);
        at = end + 2;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || !isToken(header.substr(0, colon)) ||
            !isVisibleText(header))
            return refused(400);
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (request.headers.size() >= limits.maxHeaders)
            return refused(431);
        request.headers.emplace(std::string(header.substr(0, colon)), std::string(value));
    }

    if (request.method != "GET" && request.method != "HEAD")
        return refused(405); // its body is never read: the connection closes
    p.head = request.method == "HEAD";
    // No route takes a body: only a plainly sized one is read past, anything else ends here.
    if (request.has_header("Transfer-Encoding"))
        return refused(400);
    std::size_t body = 0;
    if (request.has_header("Content-Length")) {
        if (request.get_header_value_count("Content-Length") != 1)
            return refused(400);
        const std::string length = request.get_header_value("Content-Length");
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
            return refused(400);
        if (length.size() > 9)
            return refused(413);
        body = std::stoul(length);
        if (body > limits.maxBodyBytes)
            return refused(413);
    }
    if (buffer.size() < headEnd + 4 + body)
        return {};
    p.consumed = headEnd + 4 + body;

    // Only the origin form: this is no proxy, and a full address is not one of our paths.
    const std::string_view target = request.target;
    if (target.front() != '/')
        return refused(400);
    const std::size_t query = target.find('?');
    request.path = httplib::detail::decode_url(std::string(target.substr(0, query)), false);
    if (query != std::string_view::npos)
        httplib::detail::parse_query_text(std::string(target.substr(query + 1)), request.params);

    const std::string connection = request.get_header_value("Connection");
    p.keepAlive = p.http10 ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");
    return p;
}

int waitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        const int n = ::poll(fds, 2, int(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (fds[1].revents)
            return 0;
        if (fds[0].revents)
            return 1;
    }
}

std::string peerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
                    sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
                    sizeof text);
    return text;
}

// Ends a connection without losing its last answer to a reset: what the client sent and we
// never read is taken first, then our side is shut before the close.
void closeConnection(int fd) {
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// An answer on its way to the client: `pending` first (the head, a document, or the piece of a
// file read last), then the rest of the static body from `offset`.
struct Outgoing {
    std::string pending;
    std::size_t sent = 0;
    KOStaticBody body;
    std::uint64_t offset = 0;
    bool keepOpen = false;
    std::size_t counted = 0;  // of the buffered bytes the server counts
    std::size_t document = 0; // of the large documents' budget
    bool active() const { return sent < pending.size() || offset < body.size; }
};

// The bytes held for answers, as the server reports them.
class SendCounters {
public:
    // Counts what `out` holds now.
    void recount(Outgoing& out) {
        const std::size_t now = out.pending.capacity() > kNoHeapBytes ? out.pending.capacity() : 0;
        std::size_t total = 0;
        if (now >= out.counted)
            total = m_buffered.fetch_add(now - out.counted) + (now - out.counted);
        else
            total = m_buffered.fetch_sub(out.counted - now) - (out.counted - now);
        out.counted = now;
        raise(m_peak, total);
        raise(m_peakConnection, now);
    }
    // Takes `bytes` more of the large documents' budget; false, taking nothing, when they do
    // not fit.
    bool reserveDocument(std::size_t bytes, std::size_t budget) {
        std::size_t held = m_documents.load();
        do {
            if (bytes > budget || held > budget - bytes)
                return false;
        } while (!m_documents.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void releaseDocument(std::size_t bytes) { m_documents.fetch_sub(bytes); }
    void fill(LevelwatchHttpStats& stats) const {
        stats.bufferedBytes = m_buffered.load();
        stats.peakBufferedBytes = m_peak.load();
        stats.peakConnectionBufferedBytes = m_peakConnection.load();
    }

private:
    // A short string lives inside its object, not on the heap.
    static constexpr std::size_t kNoHeapBytes = 15;
    static void raise(std::atomic<std::size_t>& peak, std::size_t value) {
        std::size_t seen = peak.load();
        while (seen < value && !peak.compare_exchange_weak(seen, value)) {
        }
    }
    std::atomic<std::size_t> m_buffered{0};
    std::atomic<std::size_t> m_peak{0};
    std::atomic<std::size_t> m_peakConnection{0};
    std::atomic<std::size_t> m_documents{0};
};

enum class Pumped { Done, Blocked, Failed };

// Sends what the socket takes now without waiting; `moved` turns true when any byte went.
Pumped pump(Outgoing& out, int fd, SendCounters& counters, bool& moved) {
    for (;;) {
        ssize_t n = 0;
        if (out.sent < out.pending.size()) {
            n = ::send(fd, out.pending.data() + out.sent, out.pending.size() - out.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                out.sent += std::size_t(n);
        } else if (out.offset >= out.body.size) {
            return Pumped::Done;
        } else if (out.body.page) {
            const std::string& page = out.body.page->body;
            n = ::send(fd, page.data() + out.offset, std::size_t(out.body.size - out.offset),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                out.offset += std::uint64_t(n);
        } else {
            // The next piece of the file, in the same buffer each time.
            const std::size_t want = std::size_t(std::min<std::uint64_t>(
                LevelwatchHttpServer::kSendPieceBytes, out.body.size - out.offset));
            if (out.pending.capacity() > LevelwatchHttpServer::kSendPieceBytes)
                std::string().swap(out.pending); // a long head or document gone by
            out.pending.resize(want);
            const ssize_t read =
                ::pread(out.body.file.fd(), out.pending.data(), want, off_t(out.offset));
            if (read < 0 && errno == EINTR) {
                out.pending.clear();
                continue;
            }
            if (read <= 0)
                return Pumped::Failed; // shortened meanwhile: the length said is no longer true
            out.pending.resize(std::size_t(read));
            out.sent = 0;
            out.offset += std::uint64_t(read);
            counters.recount(out);
            continue;
        }
        if (n > 0) {
            moved = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Pumped::Blocked;
        return Pumped::Failed;
    }
}

// Lets go of an answer sent or given up: its file closes and its buffer goes.
void finish(Outgoing& out, SendCounters& counters) {
    std::string().swap(out.pending);
    out.sent = 0;
    out.body = {};
    out.offset = 0;
    counters.recount(out);
    counters.releaseDocument(std::exchange(out.document, 0));
}

// One large document's share of the budget, from before KORU is asked for it until the answer
// holding it is sent; given back when it goes out of scope still held.
class DocumentReservation {
public:
    DocumentReservation(SendCounters& counters, std::size_t budget)
        : m_counters(counters), m_budget(budget) {}
    ~DocumentReservation() { m_counters.releaseDocument(m_bytes); }
    DocumentReservation(const DocumentReservation&) = delete;
    DocumentReservation& operator=(const DocumentReservation&) = delete;

    // Makes the share exactly `bytes`: gives back what is not needed, or takes what is needed
    // more. False, holding nothing, when that does not fit.
    bool resize(std::size_t bytes) {
        if (bytes <= m_bytes) {
            m_counters.releaseDocument(m_bytes - bytes);
            m_bytes = bytes;
            return true;
        }
        if (m_counters.reserveDocument(bytes - m_bytes, m_budget)) {
            m_bytes = bytes;
            return true;
        }
        m_counters.releaseDocument(std::exchange(m_bytes, 0));
        return false;
    }
    // The share, for the answer to give back once sent.
    std::size_t handOver() { return std::exchange(m_bytes, 0); }

private:
    SendCounters& m_counters;
    const std::size_t m_budget;
    std::size_t m_bytes = 0;
};

} // namespace

// The receiving thread, the workers, and every connection the server holds.
//
// Lock order: m_mutex alone; nothing else is taken while it is held. The receiving thread owns
// the connection table and every connection's buffers; a worker touches only the connection of
// the request it was handed, and gives it back through the done list.
class HttpReception {
public:
    HttpReception(const LevelwatchHttpLimits& limits, Handler handler, DocumentBound bound,
                  int listener)
        : m_limits(limits), m_handler(std::move(handler)), m_documentBound(std::move(bound)),
          m_listener(listener), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Workers are started by the receiving thread as requests need them, so starting the
        // server costs one thread, not a pool.
        m_reception = std::thread(
            [this] { platform::runThreadBody("levelwatch receive", [this] { receive(); }, {}); });
    }

    ~HttpReception() {
        const std::uint64_t one = 1;
        // Stays readable: every wait of every thread sees it, now and later.
        [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
        if (m_reception.joinable())
            m_reception.join();
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_jobs.clear();
        }
        m_jobsChanged.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
        for (auto& [id, connection] : m_connections) {
            finish(connection.out, m_counters);
            ::close(connection.fd);
        }
        ::close(m_listener);
        ::close(m_stopFd);
        ::close(m_wakeFd);
    }

    // True once the receiving thread serves; false when it did not get there by the deadline.
    bool waitUntilServing(std::chrono::seconds deadline) {
        std::unique_lock lock(m_mutex);
        return m_servingChanged.wait_for(lock, deadline, [this] { return m_serving; });
    }

    void fill(LevelwatchHttpStats& stats) const {
        stats.connections = m_statConnections.load();
        stats.partialRequests = m_statPartial.load();
        stats.sending = m_statSending.load();
        stats.workers = m_statWorkers.load();
        m_counters.fill(stats);
    }

private:
    struct Connection {
        int fd = -1;
        std::string address;
        std::string buffer; // received and not yet taken as a request
        // Idle: since when; reading: the request's first byte; sending: the last byte taken.
        Clock::time_point since;
        bool busy = false; // a worker answers it
        std::size_t served = 0;
        Outgoing out;
    };
    struct Job {
        std::uint64_t id;
        int fd;
        Parsed parsed;
        // The worker's while the job lasts: the receiving thread leaves a busy connection alone.
        Connection* connection;
    };
    // What became of a connection once a worker is through with it.
    enum class After { Next, Sending, Close };
    struct Done {
        std::uint64_t id;
        After after;
    };

    void receive() {
        {
            std::lock_guard lock(m_mutex);
            m_serving = true;
        }
        m_servingChanged.notify_all();
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        for (;;) {
            fds.clear();
            ids.clear();
            fds.push_back({m_stopFd, POLLIN, 0});
            fds.push_back({m_wakeFd, POLLIN, 0});
            fds.push_back({m_listener, POLLIN, 0});
            std::size_t partial = 0;
            std::size_t sending = 0;
            for (const auto& [id, c] : m_connections) {
                if (c.busy)
                    continue;
                const bool out = c.out.active();
                sending += out;
                partial += !out && !c.buffer.empty();
                fds.push_back({c.fd, short(out ? POLLOUT : POLLIN), 0});
                ids.push_back(id);
            }
            m_statConnections = m_connections.size();
            m_statPartial = partial;
            m_statSending = sending;
            const int n = ::poll(fds.data(), nfds_t(fds.size()), int(nextTimeout().count()));
            if (n < 0 && errno != EINTR) {
                log::error("levelwatch: waiting for clients failed: {}", std::strerror(errno));
                break;
            }
            if (fds[0].revents)
                break;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
                takeBack();
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (!fds[3 + i].revents)
                    continue;
                if (fds[3 + i].events & POLLOUT)
                    writeTo(ids[i]);
                else
                    readFrom(ids[i]);
            }
            if (fds[2].revents)
                acceptAll();
            expire();
        }
        // Closing now rather than at the end: clients see the end at once.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->second.busy) {
                ++it;
                continue;
            }
            finish(it->second.out, m_counters);
            ::close(it->second.fd);
            it = m_connections.erase(it);
        }
    }

    std::chrono::milliseconds nextTimeout() const {
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& [id, c] : m_connections)
            if (!c.busy)
                next = std::min(next, deadlineOf(c));
        return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()),
                          std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    }

    Clock::time_point deadlineOf(const Connection& c) const {
        if (c.out.active())
            return c.since + std::chrono::seconds(m_limits.writeTimeoutSeconds);
        return c.since + std::chrono::seconds(c.buffer.empty() ? m_limits.keepAliveSeconds
                                                               : m_limits.requestSeconds);
    }

    void acceptAll() {
        for (int k = 0; k < 64; ++k) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            const std::string address = peerAddress(fd);
            if (!admit(address)) {
                answerAndClose(fd, 503);
                continue;
            }
            Connection c;
            c.fd = fd;
            c.address = address;
            c.since = Clock::now();
            m_connections.emplace(++m_lastId, std::move(c));
            ++m_perAddress[address];
        }
    }

    // Room for one more connection from `address`: past a limit, a connection that counts
    // against it is closed (see makeRoom); without one the newcomer is refused.
    bool admit(const std::string& address) {
        const auto from = m_perAddress.find(address);
        if (from != m_perAddress.end() && from->second >= m_limits.maxConnectionsPerAddress &&
            !makeRoom(&address))
            return false;
        return m_connections.size() < m_limits.maxConnections || makeRoom(nullptr);
    }

    // The longest-idle connection goes first: its client loses nothing and may come back. Else
    // the longest-stalled one, so clients that send or read nothing cannot hold every place.
    bool makeRoom(const std::string* address) {
        return closeIdlest(address) || closeStalled(address);
    }

    bool closeIdlest(const std::string* address) {
        std::vector<std::unordered_map<std::uint64_t, Connection>::iterator> idle;
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            const Connection& c = it->second;
            if (!c.busy && c.buffer.empty() && !c.out.active() &&
                (!address || c.address == *address))
                idle.push_back(it);
        }
        std::sort(idle.begin(), idle.end(),
                  [](const auto& a, const auto& b) { return a->second.since < b->second.since; });
        for (const auto& it : idle) {
            // Bytes not read yet make it a request under way, not an idle connection.
            char byte = 0;
            if (::recv(it->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
                continue;
            drop(it);
            return true;
        }
        return false;
    }

    // Among connections stalled past the allowance (a request still arriving, an answer the
    // client takes nothing of), the one of the address holding the most connections that has
    // stood still longest; never one a worker answers. A request cut short is told 503.
    bool closeStalled(const std::string* address) {
        const auto now = Clock::now();
        const auto allowance = std::chrono::milliseconds(m_limits.stalledMilliseconds);
        auto chosen = m_connections.end();
        std::size_t chosenCount = 0;
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            const Connection& c = it->second;
            if (c.busy || (c.buffer.empty() && !c.out.active()) ||
                (address && c.address != *address) || now - c.since < allowance)
                continue;
            const std::size_t count = m_perAddress[c.address];
            if (chosen == m_connections.end() || count > chosenCount ||
                (count == chosenCount && c.since < chosen->second.since)) {
                chosen = it;
                chosenCount = count;
            }
        }
        if (chosen == m_connections.end())
            return false;
        if (chosen->second.out.active()) {
            drop(chosen);
        } else {
            answerAndClose(chosen->second.fd, 503);
            forget(chosen);
        }
        return true;
    }

    void drop(std::unordered_map<std::uint64_t, Connection>::iterator it) {
        closeConnection(it->second.fd);
        forget(it);
    }

    void forget(std::unordered_map<std::uint64_t, Connection>::iterator it) {
        finish(it->second.out, m_counters);
        const auto count = m_perAddress.find(it->second.address);
        if (count != m_perAddress.end() && --count->second == 0)
            m_perAddress.erase(count);
        m_connections.erase(it);
    }

    // A short answer straight from this thread, without waiting: a client that will not take it
    // at once gets none.
    static void answerAndClose(int fd, int status) {
        const std::string answer = serialise(plainAnswer(status), false, true, false);
        [[maybe_unused]] const ssize_t sent =
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeConnection(fd);
    }

    void readFrom(std::uint64_t id) {
        const auto it = m_connections.find(id);
        if (it == m_connections.end())
            return;
        Connection& c = it->second;
        if (c.busy || c.out.active())
            return; // handed to a worker since the wait began: its bytes wait their turn
        const std::size_t budget = m_limits.maxHeadBytes + m_limits.maxBodyBytes;
        char chunk[16384];
        const std::size_t room = budget > c.buffer.size() ? budget - c.buffer.size() : 0;
        const ssize_t n =
            ::recv(c.fd, chunk, std::min(sizeof chunk, std::max<std::size_t>(room, 1)), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(it);
            return;
        }
        if (n < 0)
            return;
        if (c.buffer.empty())
            c.since = Clock::now(); // the request's one deadline starts with its first byte
        c.buffer.append(chunk, std::size_t(n));
        dispatch(it);
    }

    // Sends more of an answer as the client takes it.
    void writeTo(std::uint64_t id) {
        const auto it = m_connections.find(id);
        if (it == m_connections.end())
            return;
        Connection& c = it->second;
        if (c.busy || !c.out.active())
            return;
        bool moved = false;
        const Pumped pumped = pump(c.out, c.fd, m_counters, moved);
        if (moved)
            c.since = Clock::now();
        if (pumped == Pumped::Blocked)
            return;
        const bool keepOpen = pumped == Pumped::Done && c.out.keepOpen;
        finish(c.out, m_counters);
        if (!keepOpen) {
            drop(it);
            return;
        }
        c.since = Clock::now(); // idle, or the start of a request that came meanwhile
        dispatch(it);
    }

    // Hands the connection's next request to a worker once it has come whole.
    void dispatch(std::unordered_map<std::uint64_t, Connection>::iterator it) {
        Connection& c = it->second;
        if (c.buffer.empty())
            return;
        Parsed parsed = parseRequest(c.buffer, m_limits);
        switch (parsed.kind) {
        case Parsed::Kind::NeedMore:
            if (c.buffer.size() >= m_limits.maxHeadBytes + m_limits.maxBodyBytes) {
                answerAndClose(c.fd, 431);
                forget(it);
            }
            return;
        case Parsed::Kind::Refused:
            answerAndClose(c.fd, parsed.status);
            forget(it);
            return;
        case Parsed::Kind::Request:
            break;
        }
        c.buffer.erase(0, parsed.consumed);
        c.since = Clock::now(); // what is left is the start of the next request
        ++c.served;
        if (c.served >= m_limits.keepAliveRequests)
            parsed.keepAlive = false;
        c.busy = true;
        bool grow = false;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(Job{it->first, c.fd, std::move(parsed), &c});
            grow = m_idleWorkers < m_jobs.size() && m_workersAlive < m_limits.threads;
            if (grow)
                m_statWorkers = ++m_workersAlive;
        }
        if (grow)
            // A thread that fails is logged; the service goes on with the others.
            m_workers.emplace_back(
                [this] { platform::runThreadBody("levelwatch worker", [this] { work(); }, {}); });
        m_jobsChanged.notify_one();
    }

    void takeBack() {
        std::vector<Done> done;
        std::vector<std::thread::id> ended;
        {
            std::lock_guard lock(m_mutex);
            done.swap(m_done);
            ended.swap(m_ended);
        }
        for (const std::thread::id worker : ended) {
            const auto found =
                std::find_if(m_workers.begin(), m_workers.end(),
                             [worker](const auto& t) { return t.get_id() == worker; });
            if (found != m_workers.end()) {
                found->join();
                m_workers.erase(found);
            }
        }
        for (const Done& d : done) {
            const auto it = m_connections.find(d.id);
            if (it == m_connections.end())
                continue;
            if (d.after == After::Close) {
                drop(it);
                continue;
            }
            it->second.busy = false;
            if (d.after == After::Sending) {
                it->second.since = Clock::now(); // the client's time to take more starts now
                continue;
            }
            if (it->second.buffer.empty())
                it->second.since = Clock::now(); // idle from now
            dispatch(it);
        }
    }

    void expire() {
        const auto now = Clock::now();
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            const auto next = std::next(it);
            const Connection& c = it->second;
            if (!c.busy && now >= deadlineOf(c)) {
                if (c.buffer.empty() || c.out.active()) {
                    drop(it);
                } else {
                    answerAndClose(c.fd, 408);
                    forget(it);
                }
            }
            it = next;
        }
    }

    void work() {
        const auto idleLimit = std::chrono::milliseconds(m_limits.workerIdleMilliseconds);
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idleWorkers;
            const bool woken = m_jobsChanged.wait_for(
                lock, idleLimit, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idleWorkers;
            if (m_stopping)
                return;
            if (!woken) {
                if (m_workersAlive <= m_limits.spareWorkers)
                    continue;
                // The load has passed: this thread goes, the receiving thread joins it.
                m_statWorkers = --m_workersAlive;
                m_ended.push_back(std::this_thread::get_id());
                lock.unlock();
                wake();
                return;
            }
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            After after = answer(job);
            // A client that asks again at once (as a page's script or a load test does) is
            // answered by the same worker, saving two hand-overs per request.
            bool gone = false;
            while (after == After::Next && nextRequestFollows(job, gone))
                after = answer(job);
            if (gone)
                after = After::Close;
            lock.lock();
            m_done.push_back({job.id, after});
            lock.unlock();
            wake();
            lock.lock();
        }
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }

    // Waits a moment for the connection's next request; true with it in the job when it came
    // whole. Anything else (nothing, half a request) goes back to the receiving thread, and
    // `gone` turns true when the client has gone.
    bool nextRequestFollows(Job& job, bool& gone) {
        Connection& c = *job.connection;
        if (c.buffer.empty()) {
            if (waitFor(job.fd, POLLIN, m_stopFd, Clock::now() + kLinger) <= 0)
                return false;
            char chunk[16384];
            const ssize_t n = ::recv(job.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                gone = true;
                return false;
            }
            if (n < 0)
                return false;
            c.since = Clock::now();
            c.buffer.append(chunk, std::size_t(n));
        }
        Parsed parsed = parseRequest(c.buffer, m_limits);
        if (parsed.kind != Parsed::Kind::Request)
            return false;
        c.buffer.erase(0, parsed.consumed);
        c.since = Clock::now();
        if (++c.served >= m_limits.keepAliveRequests)
            parsed.keepAlive = false;
        job.parsed = std::move(parsed);
        return true;
    }

    // Answers one whole request and sends what the socket takes at once; the rest is left in
    // the connection for the receiving thread.
    After answer(Job& job) {
        httplib::Response response;
        KOStaticBody body;
        // A large document takes its share of the budget before KORU is asked for it, as much as
        // it can take: counted only once built, as many could be built at once as there are
        // workers, far past the budget. One larger than the whole budget is built alone.
        DocumentReservation document(m_counters, m_limits.maxHeldDocumentBytes);
        const std::size_t bound = m_documentBound(job.parsed.request);
        if (bound > LevelwatchHttpServer::kSmallAnswerBytes &&
            !document.resize(std::min(bound, m_limits.maxHeldDocumentBytes))) {
            response = plainAnswer(503);
        } else {
            try {
                m_handler(job.parsed.request, response, body);
            } catch (const std::exception& error) {
                log::error("levelwatch: request {} failed: {}", job.parsed.request.path,
                           error.what());
                response = plainAnswer(500);
                body = {};
            }
        }
        if (response.status < 100)
            response.status = 200;
        const bool keepOpen = job.parsed.keepAlive;
        Outgoing& out = job.connection->out;
        // The share becomes what the answer holds until sent (nothing for HEAD or a small
        // one); a document larger than its bound, or from a request without one, takes what it
        // needs now or is refused.
        const std::size_t held = job.parsed.head ? 0 : response.body.size();
        if (!document.resize(held > LevelwatchHttpServer::kSmallAnswerBytes ? held : 0))
            response = plainAnswer(503);
        out.document = document.handOver();
        const bool fromBody = !body.empty();
        out.pending = serialise(response, job.parsed.head, !keepOpen, keepOpen && job.parsed.http10,
                                fromBody ? std::optional<std::uint64_t>(body.size) : std::nullopt);
        std::string().swap(response.body); // sent from the copy just made
        if (fromBody && !job.parsed.head)
            out.body = std::move(body);
        out.sent = 0;
        out.offset = 0;
        out.keepOpen = keepOpen;
        m_counters.recount(out);
        bool moved = false;
        const Pumped pumped = pump(out, job.fd, m_counters, moved);
        if (pumped == Pumped::Blocked)
            return After::Sending;
        finish(out, m_counters);
        return pumped == Pumped::Done && keepOpen ? After::Next : After::Close;
    }

    const LevelwatchHttpLimits m_limits;
    const Handler m_handler;
    const DocumentBound m_documentBound;
    const int m_listener;
    const int m_stopFd;
    const int m_wakeFd;
    SendCounters m_counters;
    std::atomic<std::size_t> m_statConnections{0};
    std::atomic<std::size_t> m_statPartial{0};
    std::atomic<std::size_t> m_statSending{0};
    std::atomic<std::size_t> m_statWorkers{0};

    // The receiving thread's own.
    std::unordered_map<std::uint64_t, Connection> m_connections;
    std::map<std::string, std::size_t> m_perAddress;
    std::uint64_t m_lastId = 0;

    std::mutex m_mutex; // guards the nine below
    std::condition_variable m_jobsChanged;
    std::condition_variable m_servingChanged;
    std::deque<Job> m_jobs;
    std::vector<Done> m_done;
    std::vector<std::thread::id> m_ended; // workers gone, to be joined
    bool m_serving = false;
    bool m_stopping = false;
    std::size_t m_idleWorkers = 0;
    std::size_t m_workersAlive = 0;

    // Started and joined by the receiving thread only; the destructor joins the rest after it.
    std::list<std::thread> m_workers;
    std::thread m_reception; // last: starts once everything above exists
};

} // namespace koru::levelwatch

LevelwatchHttpServer::LevelwatchHttpServer(std::filesystem::path docRoot,
                                           KOLevelwatcherDataFetcher& fetcher, Limits limits)
    : m_docRoot(std::move(docRoot)), m_fetcher(fetcher), m_limits(limits) {}

LevelwatchHttpServer::~LevelwatchHttpServer() {
    stop();
}

std::uint16_t LevelwatchHttpServer::start(std::uint16_t port) {
    stop();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return 0;
    // No SO_REUSEPORT: a second server on the same port must fail, not share it.
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    // A page of meters opens many connections at once: a wide queue keeps them from waiting
    // for a retried handshake.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener);
        return 0;
    }
    const std::filesystem::path root = m_docRoot;
    KOLevelwatcherDataFetcher& fetcher = m_fetcher;
    // Each start reads the folder afresh.
    auto cache = std::make_shared<KOStaticFileCache>();
    m_cache = cache;
    m_server = std::make_unique<koru::levelwatch::HttpReception>(
        m_limits,
        [root, &fetcher, cache](const httplib::Request& request, httplib::Response& response,
                                KOStaticBody& body) {
            KOLevelwatcherConnection::respond(request, response, root, fetcher, cache.get(), body);
        },
        [](const httplib::Request& request) {
            return KOLevelwatcherConnection::documentBytesBound(request);
        },
        listener);
    if (!m_server->waitUntilServing(std::chrono::seconds(m_limits.startSeconds))) {
        koru::log::error("levelwatch: the HTTP server did not start serving within {} s",
                         m_limits.startSeconds);
        m_server.reset();
        return 0;
    }
    m_port = ntohs(address.sin_port);
    return m_port;
}

void LevelwatchHttpServer::stop() {
    m_server.reset();
    m_cache.reset();
    m_port = 0;
}

LevelwatchHttpServer::Stats LevelwatchHttpServer::stats() const {
    Stats stats;
    if (m_server)
        m_server->fill(stats);
    if (m_cache)
        stats.pageBytes = m_cache->pageBytes();
    return stats;
}
