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
    // One deadline for a whole request (head and body) from its first byte, however the client
    // paces its lines.
    int requestSeconds = 3;
    int writeTimeoutSeconds = 5;
    // How long a connection may wait for the first byte of its next request.
    int keepAliveSeconds = 5;
    std::size_t keepAliveRequests = 1000;
    std::size_t maxHeaders = 100;
    std::size_t maxRequestLineBytes = 8 * 1024;
    std::size_t maxHeadBytes = 32 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    // Open connections in all and per client address; past them a client is answered 503 at
    // once, after the longest-idle connection has been closed to make room where there is one.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerAddress = 128;
    // How long start() waits for the serving thread before it gives up.
    int startSeconds = 5;
};

// The service's HTTP server: GET and HEAD only, one answer per request with each header once.
// One thread receives: it accepts, admits and reads every connection without blocking, and
// hands a request to a worker only once it has come whole. So a client that sends its request
// slowly, or keeps a connection open doing nothing, costs a socket and a small buffer, never a
// worker; its deadline closes it, and when the connections run short the idle ones go first.
class LevelwatchHttpServer {
public:
    using Limits = LevelwatchHttpLimits;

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

private:
    std::filesystem::path m_docRoot;
    KOLevelwatcherDataFetcher& m_fetcher;
    Limits m_limits;
    std::unique_ptr<koru::levelwatch::HttpReception> m_server;
    std::uint16_t m_port = 0;
};
