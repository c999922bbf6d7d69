#pragma once

#include "levelwatch/KOLevelwatcherConnection.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace koru::levelwatch {
class HttpReception;
}

// Bounds of the service's HTTP server.
struct LevelwatchHttpLimits {
    // Workers answering whole requests; a connection holds one only while its answer is made.
    std::size_t threads = 128;
    // A worker idle this long ends, down to `spareWorkers`, so the threads a burst needed go
    // with it.
    int workerIdleMilliseconds = 2000;
    std::size_t spareWorkers = 2;
    // One deadline for a whole request (head and body) from its first byte, however the client
    // paces its lines.
    int requestSeconds = 3;
    // An answer the client takes nothing of for this long is given up.
    int writeTimeoutSeconds = 5;
    // How long a connection may wait for the first byte of its next request.
    int keepAliveSeconds = 5;
    std::size_t keepAliveRequests = 1000;
    std::size_t maxHeaders = 100;
    std::size_t maxRequestLineBytes = 8 * 1024;
    std::size_t maxHeadBytes = 32 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    // Large data documents (a long stretch of a log) being built or held for clients that take
    // them slowly, in all; past it such a request is answered 503 without KORU being asked. A
    // stretch of a log counts from before it is asked for, at the most its range can give,
    // then at its size. Answers up to LevelwatchHttpServer::kSmallAnswerBytes (a meter
    // document, the list) always go.
    std::size_t maxHeldDocumentBytes = 64u << 20;
    // Open connections in all and per client address. Past them, room is made by closing the
    // longest-idle connection, or else the longest-stalled one (a request still arriving, an
    // answer the client does not take) from the address holding the most; only when every
    // connection is busy or moving is a newcomer answered 503 at once.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerAddress = 128;
    // How long a request or an answer must have stood still before it may be closed for room:
    // an honest request arrives within a round trip, an honest reader takes bytes as they come.
    int stalledMilliseconds = 250;
    // How long start() waits for the serving thread before it gives up.
    int startSeconds = 5;
};

// What the server holds now, and the most it held.
struct LevelwatchHttpStats {
    std::size_t connections = 0;
    std::size_t partialRequests = 0; // connections with part of a request received
    std::size_t sending = 0;         // answers waiting for their client to take more
    std::size_t workers = 0;
    // Bytes of answers held per connection for sending (heads, documents, pieces of a file);
    // pages in memory are shared and counted apart.
    std::size_t bufferedBytes = 0;
    std::size_t peakBufferedBytes = 0;
    std::size_t peakConnectionBufferedBytes = 0;
    std::size_t pageBytes = 0;
};

// The service's HTTP server: GET and HEAD only, one answer per request with each header once.
// One thread receives: it accepts, admits and reads every connection without blocking, and
// hands a request to a worker only once it has come whole. So a client that sends its request
// slowly, or keeps a connection open doing nothing, costs a socket and a small buffer, never a
// worker; its deadline closes it, and when the connections run short the idle ones go first.
//
// Answers are sent without blocking: what the socket does not take at once is sent by the
// receiving thread as the client reads. A static page goes from the shared page cache or from
// its open file, kSendPieceBytes at a time, never as a copy per request. So memory for answers
// is bounded whatever the page sizes and however slowly clients read: at most kSendPieceBytes
// plus a head per connection for pages (maxConnections x kSendPieceBytes = 8 MiB with the
// defaults), plus the page cache's KOStaticFileCache::kMaxBytes (16 MiB) shared by all. A data
// document is held whole until sent, as KORU made it: up to kSmallAnswerBytes per connection
// (32 MiB in all), larger ones within maxHeldDocumentBytes (64 MiB) together, those being built
// included. With what each connection may have received (maxHeadBytes + maxBodyBytes) that is
// about 170 MiB at most, whatever the clients do.
class LevelwatchHttpServer {
public:
    using Limits = LevelwatchHttpLimits;
    using Stats = LevelwatchHttpStats;

    // The most of a file read ahead of a client: large enough to fill a socket in a few reads.
    static constexpr std::size_t kSendPieceBytes = 16u << 10;
    // Data answers up to this size are never refused for memory: a meter document or the list
    // of meters takes a few hundred bytes.
    static constexpr std::size_t kSmallAnswerBytes = 64u << 10;

    LevelwatchHttpServer(std::filesystem::path docRoot, KOLevelwatcherDataFetcher& fetcher,
                         Limits limits = {});
    ~LevelwatchHttpServer(); // stops

    LevelwatchHttpServer(const LevelwatchHttpServer&) = delete;
    LevelwatchHttpServer& operator=(const LevelwatchHttpServer&) = delete;

    // Binds every IPv4 interface on `port` (0: any free port) and serves on threads of its own.
    // Answers the port really bound once the server serves, or 0 when binding failed or the
    // server did not come up in time (logged).
    std::uint16_t start(std::uint16_t port);
    // Closes every connection at once, idle or in the middle of a request.
    void stop();
    std::uint16_t port() const { return m_port; }
    Stats stats() const;

private:
    std::filesystem::path m_docRoot;
    KOLevelwatcherDataFetcher& m_fetcher;
    Limits m_limits;
    std::shared_ptr<KOStaticFileCache> m_cache;
    std::unique_ptr<koru::levelwatch::HttpReception> m_server;
    std::uint16_t m_port = 0;
};
