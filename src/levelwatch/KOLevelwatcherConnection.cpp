#include "levelwatch/KOLevelwatcherConnection.h"

#include "platform/log/Log.h"

#include <httplib.h>

#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kXml = "application/xml";
constexpr const char* kNotFound = "Not Found";

// The UTF-8 name, or none when the bytes are not UTF-8 (such a name cannot reach KORU).
std::optional<QString> utf8Name(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return name;
}

// Every component of the root, then at least one more. A sibling folder whose name merely
// begins with the root's ("levelwatch2") is outside.
bool isInside(const fs::path& realRoot, const fs::path& real) {
    auto r = realRoot.begin();
    auto c = real.begin();
    for (; r != realRoot.end(); ++r, ++c) {
        if (c == real.end() || *r != *c)
            return false;
    }
    return c != real.end();
}

// The file the components name below the real (canonical) root, its index for a folder; none
// when missing, not a regular file, or when its real path leaves the root.
std::optional<fs::path> resolveInside(const fs::path& realRoot,
                                      const std::vector<std::string>& components) {
    fs::path candidate = realRoot;
    for (const std::string& component : components)
        candidate /= component;
    std::error_code error;
    fs::path real = fs::canonical(candidate, error);
    if (error)
        return std::nullopt;
    if (fs::is_directory(real, error))
        real = fs::canonical(real / "index.html", error);
    if (error || !fs::is_regular_file(real, error) || !isInside(realRoot, real))
        return std::nullopt;
    return real;
}

// Whether a log resolution, read as KORU reads integers (leading white space, a sign, digits up
// to the first other character, anything else 0), is negative: such a request has no answer. A
// missing, empty or non-numeric one reads 0, which KORU takes as its default.
bool isNegative(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i >= text.size() || text[i] != '-')
        return false;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (text[i] != '0')
            return true;
    }
    return false;
}

// A log parameter read as KORU reads it: leading white space, a sign, digits up to the first
// other character (saturating), anything else 0; the first of repeated parameters counts.
std::int64_t integerParameter(const httplib::Request& request, const std::string& key) {
    const auto found = request.params.lower_bound(key);
    if (found == request.params.end() || found->first != key)
        return 0;
    const QString text = QString::fromUtf8(found->second);
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-'))
        negative = text.at(i++) == u'-';
    // Gathered as a negative number: its range reaches one further.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        if (value < (kLowest + digit) / 10) {
            value = kLowest;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value == kLowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

void answerNotFound(httplib::Response& response) {
    response.status = 404;
    response.set_content(kNotFound, kXml);
}

} // namespace

KOLevelwatcherConnection::Route KOLevelwatcherConnection::route(std::string_view decodedPath) {
    Route result;
    std::vector<std::string> components;
    std::size_t begin = 0;
    while (begin <= decodedPath.size()) {
        std::size_t end = decodedPath.find('/', begin);
        if (end == std::string_view::npos)
            end = decodedPath.size();
        const std::string_view part = decodedPath.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (components.empty())
                return result; // above the web folder
            components.pop_back();
            continue;
        }
        if (part.find('\0') != std::string_view::npos)
            return result;
        components.emplace_back(part);
    }

    if (!components.empty() && components.front().starts_with("spl")) {
        result.kind = Route::Kind::DataNotFound;
        if (components.size() == 3 && components[2] == "log") {
            if (const std::optional<QString> name = utf8Name(components[1])) {
                result.kind = Route::Kind::Log;
                result.name = *name;
            }
        } else if (components.size() == 2 && components[0] == "spl") {
            if (const std::optional<QString> name = utf8Name(components[1])) {
                result.kind = Route::Kind::MeterDocument;
                result.name = *name;
            }
        } else if (components.size() == 1 && components[0] == "splinstruments") {
            result.kind = Route::Kind::MeterList;
        }
        return result;
    }
    result.kind = Route::Kind::StaticFile;
    result.components = std::move(components);
    return result;
}

std::optional<fs::path>
KOLevelwatcherConnection::resolveStaticFile(const fs::path& root,
                                            const std::vector<std::string>& components) {
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    return resolveInside(realRoot, components);
}

namespace {

std::mutex beforeOpenMutex; // guards the one below
std::shared_ptr<const std::function<void(const fs::path&)>> beforeOpen;

std::shared_ptr<const std::function<void(const fs::path&)>> beforeOpenHook() {
    std::lock_guard lock(beforeOpenMutex);
    return beforeOpen;
}

} // namespace

void KOLevelwatcherConnection::setBeforeOpenForTesting(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(beforeOpenMutex);
    beforeOpen = hook
                     ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook))
                     : nullptr;
}

KOPageFile& KOPageFile::operator=(KOPageFile&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void KOPageFile::reset() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::optional<KOStaticBody>
KOLevelwatcherConnection::openStaticFile(const fs::path& root,
                                         const std::vector<std::string>& components,
                                         fs::path* opened, struct stat* info) {
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    const std::optional<fs::path> file = resolveInside(realRoot, components);
    if (!file)
        return std::nullopt;
    if (const auto hook = beforeOpenHook())
        (*hook)(*file);
    // Without waiting: a FIFO swapped in since the checks would hold the worker until some
    // writer came. Only a regular file passes fstat below, and on one the flag changes nothing.
    KOPageFile fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    const fs::path really = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.fd()), error);
    struct stat read {};
    if (error || !isInside(realRoot, really) || ::fstat(fd.fd(), &read) != 0 ||
        !S_ISREG(read.st_mode))
        return std::nullopt;
    if (opened)
        *opened = really;
    if (info)
        *info = read;
    KOStaticBody body;
    body.file = std::move(fd);
    body.size = std::uint64_t(read.st_size);
    body.mimeType = mimeTypeForPath(really);
    return body;
}

namespace {

// Up to `size` bytes of an open file from its start; fewer when it was shortened meanwhile.
std::optional<std::string> readWhole(int fd, std::size_t size) {
    std::string body(size, '\0');
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::pread(fd, body.data() + done, body.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break; // shortened meanwhile: serve what is there
        done += std::size_t(n);
    }
    body.resize(done);
    return body;
}

} // namespace

std::optional<std::string> KOLevelwatcherConnection::readStaticFile(
    const fs::path& root, const std::vector<std::string>& components, fs::path* opened) {
    std::optional<KOStaticBody> body = openStaticFile(root, components, opened);
    if (!body || body->size > kMaxWholeFileBytes)
        return std::nullopt;
    return readWhole(body->file.fd(), std::size_t(body->size));
}

std::string KOLevelwatcherConnection::mimeTypeForPath(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : kTypes)
        if (extension == suffix)
            return type;
    return "application/octet-stream";
}

void KOLevelwatcherConnection::respond(const httplib::Request& request, httplib::Response& response,
                                       const fs::path& root, KOLevelwatcherDataFetcher& fetcher,
                                       KOStaticFileCache* cache, KOStaticBody& body) {
    const Route where = route(request.path);
    KOLevelwatcherDataReply reply;
    switch (where.kind) {
    case Route::Kind::NotFound:
    case Route::Kind::DataNotFound:
        answerNotFound(response);
        return;
    case Route::Kind::StaticFile: {
        std::optional<KOStaticBody> found =
            cache ? cache->body(root, where.components) : openStaticFile(root, where.components);
        if (!found) {
            response.status = 404;
            response.set_content(kNotFound, "text/plain; charset=utf-8");
            return;
        }
        response.status = 200;
        response.set_header("Content-Type", found->mimeType);
        body = std::move(*found);
        return;
    }
    case Route::Kind::MeterDocument:
        reply = fetcher.meterDocument(where.name);
        break;
    case Route::Kind::MeterList:
        reply = fetcher.meterList();
        break;
    case Route::Kind::Log: {
        // The first of repeated parameters counts, as below.
        if (const auto resolution = request.params.lower_bound("resolution");
            resolution != request.params.end() && resolution->first == "resolution" &&
            isNegative(resolution->second)) {
            response.status = 400;
            response.set_content("a resolution must not be negative", "text/plain; charset=utf-8");
            return;
        }
        QVariantMap attributes;
        // The first of repeated parameters counts; the name always comes from the path.
        for (auto it = request.params.rbegin(); it != request.params.rend(); ++it)
            attributes.insert(QString::fromUtf8(it->first), QString::fromUtf8(it->second));
        attributes.insert(QStringLiteral("instrumentName"), where.name);
        reply = fetcher.logDocument(attributes);
        break;
    }
    }
    switch (reply.kind) {
    case KOLevelwatcherDataReply::Kind::Document:
        response.status = 200;
        response.set_content(reply.document.toStdString(), kXml);
        break;
    case KOLevelwatcherDataReply::Kind::NotFound:
        answerNotFound(response);
        break;
    case KOLevelwatcherDataReply::Kind::Failed:
        // Not "Not Found": the meter may well exist, KORU just did not answer.
        koru::log::warn("levelwatch: no data for {}: {}", request.path, reply.error.toStdString());
        response.status = 504;
        response.set_content("Gateway Timeout", "text/plain; charset=utf-8");
        break;
    }
}

std::size_t KOLevelwatcherConnection::documentBytesBound(const httplib::Request& request) {
    const Route where = route(request.path);
    if (where.kind != Route::Kind::Log)
        return 0;
    const std::int64_t asked = integerParameter(request, "resolution");
    if (asked < 0)
        return 0; // refused here, KORU is not asked
    // As KORU reads them: unsigned, an end of 0 is the log's length, a resolution of 0 one
    // element a minute.
    const auto start = std::uint64_t(integerParameter(request, "start"));
    const auto end = std::uint64_t(integerParameter(request, "end"));
    const std::uint64_t resolution = asked == 0 ? 60 : std::uint64_t(asked);
    std::uint64_t elements = kMaxLogElements;
    if (end != 0) {
        if (end < start)
            return 0; // no document
        const std::uint64_t length = end - start;
        elements = std::min(elements, length / resolution + (length % resolution != 0));
    }
    // The declaration and the root: the meter's identifier, its time and its name, which comes
    // from the path and may be escaped to six times its length.
    const std::size_t head = 1024 + 6 * std::size_t(where.name.toUtf8().size());
    return head + std::size_t(elements) * kLogElementBytes;
}

bool KOStaticFileCache::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

KOStaticFileCache::KOStaticFileCache(std::chrono::nanoseconds settle) : m_settle(settle) {}

std::shared_ptr<KOStaticFileCache::Page> KOStaticFileCache::reservePage(std::size_t bytes) {
    std::size_t held = m_pageBytes->load();
    do {
        if (bytes > kMaxBytes || held > kMaxBytes - bytes)
            return nullptr;
    } while (!m_pageBytes->compare_exchange_weak(held, held + bytes));
    // The count outlives the cache: an answer may still be sending the page when it goes.
    return std::shared_ptr<Page>(new Page, [counter = m_pageBytes, bytes](Page* page) {
        counter->fetch_sub(bytes);
        delete page;
    });
}

std::shared_ptr<const KOStaticFileCache::Page>
KOStaticFileCache::page(const fs::path& root, const std::vector<std::string>& components) {
    std::optional<KOStaticBody> found = body(root, components);
    if (!found)
        return nullptr;
    if (found->page)
        return found->page;
    auto page = std::make_shared<Page>();
    std::optional<std::string> whole = found->size <= KOLevelwatcherConnection::kMaxWholeFileBytes
                                           ? readWhole(found->file.fd(), std::size_t(found->size))
                                           : std::nullopt;
    if (!whole)
        return nullptr;
    page->body = std::move(*whole);
    page->mimeType = std::move(found->mimeType);
    return page;
}

std::optional<KOStaticBody> KOStaticFileCache::body(const fs::path& root,
                                                    const std::vector<std::string>& components) {
    const auto identityOf = [](const struct stat& info) {
        return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    };
    const auto fromMemory = [](std::shared_ptr<const Page> page) {
        KOStaticBody body;
        body.size = page->body.size();
        body.mimeType = page->mimeType;
        body.page = std::move(page);
        return body;
    };
    std::string key = root.native();
    for (const std::string& component : components) {
        key += '/';
        key += component;
    }
    {
        std::shared_lock lock(m_mutex);
        const auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            const Entry entry = found->second;
            lock.unlock();
            struct stat info {};
            if (::stat(entry.statPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                identityOf(info) == entry.identity)
                return fromMemory(entry.page);
        }
    }

    struct stat read {};
    std::optional<KOStaticBody> opened =
        KOLevelwatcherConnection::openStaticFile(root, components, nullptr, &read);
    if (!opened)
        return std::nullopt;

    // Kept only when the path asked for leads to the file just opened, untouched since, and it
    // has not changed for a while; anything else is sent from the open file.
    struct stat info {};
    std::string statPath = key;
    if (::stat(statPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        statPath += "/index.html";
        if (::stat(statPath.c_str(), &info) != 0)
            return opened;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto latest = std::max(nanoseconds(read.st_mtim), nanoseconds(read.st_ctim));
    if (!S_ISREG(info.st_mode) || !(identityOf(info) == identityOf(read)) ||
        opened->size > kMaxFileBytes || nanoseconds(now) - latest < m_settle)
        return opened;

    std::shared_ptr<Page> page = reservePage(std::size_t(opened->size));
    if (!page) {
        // Pages nobody else holds make room; the rest are still being sent.
        {
            std::unique_lock lock(m_mutex);
            m_entries.clear();
            m_bytes = 0;
        }
        page = reservePage(std::size_t(opened->size));
        if (!page)
            return opened;
    }
    std::optional<std::string> whole = readWhole(opened->file.fd(), std::size_t(opened->size));
    if (!whole || whole->size() != opened->size)
        return opened; // changed while read: sent from the file, as it is then
    page->body = std::move(*whole);
    page->mimeType = std::move(opened->mimeType);

    std::unique_lock lock(m_mutex);
    if (const auto old = m_entries.find(key); old != m_entries.end()) {
        m_bytes -= old->second.page->body.size();
        m_entries.erase(old);
    }
    if (m_entries.size() >= kMaxEntries || m_bytes + page->body.size() > kMaxBytes) {
        m_entries.clear(); // pages come back as they are asked for
        m_bytes = 0;
    }
    m_bytes += page->body.size();
    m_entries.emplace(std::move(key), Entry{std::move(statPath), identityOf(read), page});
    return fromMemory(std::move(page));
}
