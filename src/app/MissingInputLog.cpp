/*
 * Logs a warning once at construction and again on each callback from the watch, each time only
 * while the watch reports the input missing.
 */
#include "app/MissingInputLog.h"

#include "platform/log/Log.h"

namespace koru {

MissingInputLog::MissingInputLog(platform::DeviceRegistry& registry, std::function<bool()> awaiting)
    : m_watch(
          registry, [this] { report(); }, std::move(awaiting)) {
    report();
}

void MissingInputLog::report() const {
    if (m_watch.missing())
        log::warn("Audio devices: {}", m_watch.notice().toStdString());
}

} // namespace koru
