#include "ThreadEntry.h"

#include "platform/log/Log.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace koru::platform {

namespace {
void report(const char* name, const std::string& why,
            const std::function<void(const std::string&)>& failed) noexcept {
    try {
        log::error("{} thread failed: {}", name, why);
        if (failed)
            failed(why);
    } catch (...) {
        // Logging or the report itself failed: nothing is left that could tell anyone.
    }
}
} // namespace

void runThreadBody(const char* name, const std::function<void()>& body,
                   const std::function<void(const std::string& why)>& failed) noexcept {
    // Named so that profilers and top tell the threads apart (the kernel keeps 15 characters).
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
    try {
        body();
    } catch (const std::exception& error) {
        report(name, error.what(), failed);
    } catch (...) {
        report(name, "an unknown exception", failed);
    }
}

} // namespace koru::platform
