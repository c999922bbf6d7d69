#pragma once

#include <cstdint>
#include <limits>

namespace koru {

// What the collector thread asks of an open instrument: turn the audio thread's newest results
// into drawing data. Instrument controllers implement it and register with
// KODataCollectorThread while their window is open.
class DataCollectionClient {
public:
    virtual ~DataCollectionClient() = default;

    // "No pass needed until someone asks for one" (see buffersUntilNextPass).
    static constexpr std::uint64_t kNoPassNeeded = std::numeric_limits<std::uint64_t>::max();

    // Collector thread, once per pass. Exceptions are caught and logged by the collector.
    virtual void dataCollection() = 0;

    // Collector thread, right after this client's dataCollection: how many engine buffers may
    // go by before it needs its next pass. 1 is the next buffer, which clients whose collection
    // must see every buffer (statistics, histories, files) keep; kNoPassNeeded sleeps until a
    // pass is requested. The collector wakes for the earliest answer of all its clients.
    virtual std::uint64_t buffersUntilNextPass() { return 1; }
};

} // namespace koru
