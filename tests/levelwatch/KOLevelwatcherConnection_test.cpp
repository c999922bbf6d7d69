#include "HttpTestSupport.h"

#include "levelwatch/KOLevelwatcherConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using Kind = KOLevelwatcherConnection::Route::Kind;
using koru::test::WebFolder;
namespace fs = std::filesystem;

TEST(KOLevelwatcherConnection, RoutesDecodedPaths) {
    struct Case {
        std::string path;
        Kind kind;
        QString name;
    };
    const Case cases[] = {
        {"/spl/Meter 1", Kind::MeterDocument, "Meter 1"},
        {"/spl/Meter+1", Kind::MeterDocument, "Meter+1"}, // '+' in a path stays '+'
        {"/spl/Meter 1/", Kind::MeterDocument, "Meter 1"},
        {"//spl//Meter 1", Kind::MeterDocument, "Meter 1"},
        {"/spl/./Meter 1", Kind::MeterDocument, "Meter 1"},
        {"/spl/x/../Meter 1", Kind::MeterDocument, "Meter 1"},
        {"/spl/Größe", Kind::MeterDocument, "Größe"},
        {"/splinstruments", Kind::MeterList, ""},
        {"/spl/Meter 1/log", Kind::Log, "Meter 1"},
        {"/splinstruments/x/log", Kind::Log, "x"},
        {"/splfoo/x/log", Kind::Log, "x"},
        {"/spl", Kind::DataNotFound, ""},
        {"/splfoo", Kind::DataNotFound, ""},
        {"/spl/a/b", Kind::DataNotFound, ""},
        {"/spl/a/log/x", Kind::DataNotFound, ""},
        {"/splinstruments/x", Kind::DataNotFound, ""},
        {"/splash.png", Kind::DataNotFound, ""},   // reserved for data: no page can be named so
        {"/spl/\xff\xfe", Kind::DataNotFound, ""}, // not UTF-8: cannot reach KORU
        {"/spl/\xc3", Kind::DataNotFound, ""},
        {"/", Kind::StaticFile, ""},
        {"", Kind::StaticFile, ""},
        {"/index.html", Kind::StaticFile, ""},
        {"/sub/../index.html", Kind::StaticFile, ""},
        {"/sp/l", Kind::StaticFile, ""},
        {"/x/spl/Meter 1", Kind::StaticFile, ""},
        {"/..", Kind::NotFound, ""},
        {"/../secret.txt", Kind::NotFound, ""},
        {"/sub/../../secret.txt", Kind::NotFound, ""},
        {"/spl/../../x", Kind::NotFound, ""},
        {std::string("/a\0b", 4), Kind::NotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const KOLevelwatcherConnection::Route route = KOLevelwatcherConnection::route(c.path);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.name, c.name);
    }
    EXPECT_EQ(KOLevelwatcherConnection::route("/sub/../a/./b.html").components,
              (std::vector<std::string>{"a", "b.html"}));
}

TEST(KOLevelwatcherConnection, StaticFilesStayInsideTheRealWebFolder) {
    WebFolder web;
    const fs::path root = web.root.toStdString();
    const fs::path base = web.base.path().toStdString();
    // Links made by someone with write access to the folder must not lead out of it.
    fs::create_symlink(base / "secret.txt", root / "escape.txt");
    fs::create_directory_symlink(base / "levelwatch2", root / "sibling");
    fs::create_symlink(root / "index.html", root / "alias.html");
    fs::create_directory(root / "empty");

    struct Case {
        std::vector<std::string> components;
        std::optional<fs::path> file;
    };
    const fs::path real = fs::canonical(root);
    const Case cases[] = {
        {{}, real / "index.html"},
        {{"index.html"}, real / "index.html"},
        {{"sub"}, real / "sub" / "index.html"},
        {{"a b.css"}, real / "a b.css"},
        {{"alias.html"}, real / "index.html"}, // a link that stays inside is fine
        {{"escape.txt"}, std::nullopt},
        {{"sibling", "secret.txt"}, std::nullopt},
        {{"missing.html"}, std::nullopt},
        {{"empty"}, std::nullopt}, // a folder without index.html
        {{"index.html", "x"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.components.empty() ? std::string("(root)") : c.components.back());
        EXPECT_EQ(KOLevelwatcherConnection::resolveStaticFile(root, c.components), c.file);
        // What is served is read from the file really opened, which is checked again.
        fs::path opened;
        const std::optional<std::string> body =
            KOLevelwatcherConnection::readStaticFile(root, c.components, &opened);
        ASSERT_EQ(body.has_value(), c.file.has_value());
        if (body) {
            EXPECT_EQ(opened, *c.file);
            std::ifstream in(*c.file, std::ios::binary);
            EXPECT_EQ(*body, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    // The web folder itself behind a link is followed: containment is checked on real paths.
    fs::create_directory_symlink(root, base / "linked");
    EXPECT_EQ(KOLevelwatcherConnection::resolveStaticFile(base / "linked", {"index.html"}),
              real / "index.html");
    // A missing web folder serves nothing.
    EXPECT_EQ(KOLevelwatcherConnection::resolveStaticFile(base / "gone", {"index.html"}),
              std::nullopt);
}

TEST(KOLevelwatcherConnection, MimeTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"A.HTM", "text/html; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"x.js", "text/javascript; charset=utf-8"},
        {"p.png", "image/png"},
        {"p.svg", "image/svg+xml"},
        {"noextension", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(KOLevelwatcherConnection::mimeTypeForPath(name), type) << name;
}

} // namespace

TEST(KOStaticFileCache, ServesFromMemoryOnlyWhatTheFullCheckWouldServe) {
    WebFolder web;
    const fs::path root = web.root.toStdString();
    const fs::path base = web.base.path().toStdString();
    WebFolder::write(web.base.path() + "/levelwatch2/index.html", "sibling page");
    KOStaticFileCache cache{std::chrono::nanoseconds(0)}; // keeps pages however fresh
    const auto body = [&](const std::vector<std::string>& components) {
        const auto page = cache.page(root, components);
        return page ? std::optional<std::string>(page->body) : std::nullopt;
    };

    const auto home = cache.page(root, {"index.html"});
    ASSERT_TRUE(home);
    EXPECT_EQ(home->body, "<html>home</html>");
    EXPECT_EQ(home->mimeType, "text/html; charset=utf-8");
    EXPECT_EQ(cache.page(root, {"index.html"}), home); // from memory
    ASSERT_EQ(body({"sub"}), "<html>sub</html>");
    ASSERT_EQ(body({"a b.css"}), "body{}");
    ASSERT_EQ(body({"page+plus.html"}), "plus");

    // A page swapped for a link that leads out of the folder.
    fs::remove(root / "index.html");
    fs::create_symlink(base / "secret.txt", root / "index.html");
    // A folder moved away and a link to a sibling folder put in its place.
    fs::rename(root / "sub", base / "moved");
    fs::create_directory_symlink(base / "levelwatch2", root / "sub");
    // A page rewritten in place, and one removed.
    WebFolder::write(web.root + "/a b.css", "body{color:red}");
    fs::remove(root / "page+plus.html");

    EXPECT_EQ(body({"index.html"}), std::nullopt);
    EXPECT_EQ(body({"sub"}), std::nullopt);
    EXPECT_EQ(body({"a b.css"}), "body{color:red}");
    EXPECT_EQ(body({"page+plus.html"}), std::nullopt);
    EXPECT_EQ(body({}), std::nullopt); // the folder's index is the swapped page too
}

// Pages in memory count against one bound for as long as anything holds them, whether the cache
// keeps them or answers still send them after the cache let go; past the bound, and for a file
// larger than a page may be, the body is the open file instead. Either way it is the file's.
TEST(KOStaticFileCache, PagesHeldInMemoryStayWithinOneBound) {
    WebFolder web;
    const fs::path root = web.root.toStdString();
    KOStaticFileCache cache{std::chrono::nanoseconds(0)};
    struct Case {
        std::string name;
        std::size_t bytes;
        bool mayBeInMemory;
    };
    std::vector<Case> cases;
    const std::size_t pages = KOStaticFileCache::kMaxBytes / KOStaticFileCache::kMaxFileBytes + 4;
    for (std::size_t i = 0; i < pages; ++i)
        cases.push_back({"page" + std::to_string(i), KOStaticFileCache::kMaxFileBytes, true});
    cases.push_back({"large", KOStaticFileCache::kMaxFileBytes + 1, false});
    for (const Case& c : cases)
        WebFolder::write(web.root + "/" + QString::fromStdString(c.name),
                         QByteArray(qsizetype(c.bytes), c.name.back()));

    std::vector<KOStaticBody> held;
    std::size_t inMemory = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<KOStaticBody> body = cache.body(root, {c.name});
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size, c.bytes);
        EXPECT_EQ(body->page != nullptr, !body->file);
        if (body->page) {
            EXPECT_TRUE(c.mayBeInMemory);
            EXPECT_EQ(body->page->body, std::string(c.bytes, c.name.back()));
            inMemory += body->page->body.size();
        } else {
            std::string read(c.bytes, '\0');
            EXPECT_EQ(::pread(body->file.fd(), read.data(), read.size(), 0), ssize_t(c.bytes));
            EXPECT_EQ(read, std::string(c.bytes, c.name.back()));
        }
        EXPECT_LE(cache.pageBytes(), KOStaticFileCache::kMaxBytes);
        held.push_back(std::move(*body));
    }
    EXPECT_EQ(inMemory, cache.pageBytes());
    EXPECT_LT(inMemory, pages * KOStaticFileCache::kMaxFileBytes);
    held.clear();
    EXPECT_LE(cache.pageBytes(), KOStaticFileCache::kMaxBytes);
    // With room again, a page asked for comes from memory.
    const std::optional<KOStaticBody> again = cache.body(root, {"page0"});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->page);
}
