#include "ThreadEntry.h"

#include "platform/log/Log.h"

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
    try {
        body();
    } catch (const std::exception& error) {
        report(name, error.what(), failed);
    } catch (...) {
        report(name, "an unknown exception", failed);
    }
}

} // namespace koru::platform
