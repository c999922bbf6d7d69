#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// What the service asks KORU for. Each answer is a document, "not found", or a failure of the
// link (no reply in time, KORU gone).
struct KOLevelwatcherDataReply {
    enum class Kind { Document, NotFound, Failed };
    Kind kind = Kind::NotFound;
    QByteArray document;
    QString error;
};

class KOLevelwatcherDataFetcher {
public:
    virtual ~KOLevelwatcherDataFetcher() = default;
    virtual KOLevelwatcherDataReply meterDocument(const QString& name) = 0;
    virtual KOLevelwatcherDataReply meterList() = 0;
    // string -> string, "instrumentName" included.
    virtual KOLevelwatcherDataReply logDocument(const QVariantMap& attributes) = 0;
};

class KOStaticFileCache;

// A static page kept in memory and shared by every request that sends it.
struct KOStaticPage {
    std::string body;
    std::string mimeType;
};

// An open file, closed with its owner.
class KOPageFile {
public:
    KOPageFile() = default;
    explicit KOPageFile(int fd) : m_fd(fd) {}
    KOPageFile(KOPageFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    KOPageFile& operator=(KOPageFile&& other) noexcept;
    KOPageFile(const KOPageFile&) = delete;
    KOPageFile& operator=(const KOPageFile&) = delete;
    ~KOPageFile() { reset(); }
    int fd() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

// The body of a static answer: a page in memory, or the opened file, read a piece at a time as
// the client takes it, so a large page never stands whole in memory for any request.
struct KOStaticBody {
    std::shared_ptr<const KOStaticPage> page;
    KOPageFile file;
    std::uint64_t size = 0;
    std::string mimeType;
    bool empty() const { return !page && !file; }
};

// Routing of the service's HTTP requests. Paths are routed after percent-decoding and after "."
// and ".." have been resolved; a path that climbs above the web folder is not found. Every path
// whose first component begins with "spl" is a data path: "/splash.png" can never be a page, so
// page authors keep such names out of the web folder.
class KOLevelwatcherConnection {
public:
    struct Route {
        enum class Kind {
            MeterDocument, // /spl/<name>
            MeterList,     // /splinstruments
            Log,           // /spl<anything>/<name>/log
            DataNotFound,  // any other /spl... path: 404 at once, KORU is not asked
            StaticFile,    // a page below the web folder
            NotFound,      // outside the web folder, or a name no file can have
        };
        Kind kind = Kind::NotFound;
        QString name;                        // the meter's, for the first and third kinds
        std::vector<std::string> components; // the normalised path, for static files
        bool operator==(const Route&) const = default;
    };

    // `decodedPath` is the request's path after percent-decoding.
    static Route route(std::string_view decodedPath);

    // The file a static route names inside `root` (a folder gives its "index.html"): none when
    // it is missing, not a regular file, or when its real path (links followed) leaves the root.
    static std::optional<std::filesystem::path>
    resolveStaticFile(const std::filesystem::path& root,
                      const std::vector<std::string>& components);

    // The file a static route names, opened: the opened file's own path is checked to lie
    // inside the root again, so a link swapped in between the check and the open cannot lead
    // outside. None when not found. `info` gets what fstat said of it.
    static std::optional<KOStaticBody> openStaticFile(const std::filesystem::path& root,
                                                      const std::vector<std::string>& components,
                                                      std::filesystem::path* opened = nullptr,
                                                      struct stat* info = nullptr);

    // The whole contents of what openStaticFile opens; none when not found or larger than
    // kMaxWholeFileBytes.
    static std::optional<std::string> readStaticFile(const std::filesystem::path& root,
                                                     const std::vector<std::string>& components,
                                                     std::filesystem::path* opened = nullptr);
    static constexpr std::uintmax_t kMaxWholeFileBytes = 32u * 1024u * 1024u;

    static std::string mimeTypeForPath(const std::filesystem::path& path);

    // The most bytes KORU's answer to `request` can take, known before KORU is asked: for a
    // stretch of a log, its elements (from the range and resolution asked) at the most each can
    // take; 0 for any other request (a meter's document and the list of meters take a few
    // hundred bytes; pages are never held whole).
    static std::size_t documentBytesBound(const httplib::Request& request);
    // KORU builds no log document of more elements than this; a log's end left out stands for
    // its length, which only KORU knows, so such a stretch is bounded by this alone.
    static constexpr std::uint64_t kMaxLogElements = 86400;
    // One log element at its longest: index, relative time, timestamp, gap mark and three
    // levels with unit and state come to about 230 bytes.
    static constexpr std::size_t kLogElementBytes = 256;

    // Tests only: called with the path of a page that passed every check, just before it is
    // opened, so a test can swap the file in between; none to stop.
    static void setBeforeOpenForTesting(std::function<void(const std::filesystem::path&)> hook);

    // Answers one request (data routes wait for KORU on the calling thread). A static page is
    // not put in the response's body but handed over in `body` (the response carries its
    // status and type), to be sent as the client takes it; with a cache it comes from there.
    static void respond(const httplib::Request& request, httplib::Response& response,
                        const std::filesystem::path& root, KOLevelwatcherDataFetcher& fetcher,
                        KOStaticFileCache* cache, KOStaticBody& body);
};

// Static pages kept in memory, so that a page asked for again costs one stat instead of
// resolving, opening and reading it. A page is read and checked as
// KOLevelwatcherConnection::readStaticFile does; it is then served from memory only while the
// path asked for still leads to the very file read (device and inode) with its size, change
// and modification times unchanged. Anything else (a file swapped, rewritten, renamed, a link
// added or retargeted in the path) sends the request down the full check again. A file changed
// within `settle` of being read is not kept: two writes within one tick of the file system's
// clock would leave its times alike.
//
// Pages in memory are bounded as a whole, not per request: every page read into memory counts
// against kMaxBytes for as long as anything holds it (the cache or an answer still being sent),
// evicted pages included. A page that does not fit, is larger than kMaxFileBytes or has not
// settled is sent from its open file instead.
class KOStaticFileCache {
public:
    using Page = KOStaticPage;

    explicit KOStaticFileCache(std::chrono::nanoseconds settle = std::chrono::seconds(1));

    // The body the components name inside `root`: the page from memory, or the opened file;
    // none when openStaticFile refuses it.
    std::optional<KOStaticBody> body(const std::filesystem::path& root,
                                     const std::vector<std::string>& components);
    // The page in memory, read whole when the file is not kept; none when refused.
    std::shared_ptr<const Page> page(const std::filesystem::path& root,
                                     const std::vector<std::string>& components);

    // Bytes of pages in memory now, kept or still being sent.
    std::size_t pageBytes() const { return m_pageBytes->load(); }

    // Only small files are kept, and only so many bytes in all: a few pages of a meter page's
    // size each, the whole folder of a typical site.
    static constexpr std::size_t kMaxFileBytes = 1u << 20;
    static constexpr std::size_t kMaxBytes = 16u << 20;
    static constexpr std::size_t kMaxEntries = 1024;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const;
    };
    struct Entry {
        std::string statPath; // the path asked for (a folder's index included), links unresolved
        Identity identity;
        std::shared_ptr<const Page> page;
    };

    // A page of `bytes` in memory, counted while it lives; none when it would not fit.
    std::shared_ptr<Page> reservePage(std::size_t bytes);

    const std::chrono::nanoseconds m_settle;
    const std::shared_ptr<std::atomic<std::size_t>> m_pageBytes =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_mutex m_mutex; // guards the two below
    std::unordered_map<std::string, Entry> m_entries;
    std::size_t m_bytes = 0;
};
