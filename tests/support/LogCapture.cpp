#include "LogCapture.h"

#include "platform/log/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <mutex>

namespace koru::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        m_lines.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
};

namespace {

// The logger's own list of sinks is not guarded: editing it while another thread logs (an audio
// or server thread of the test) races with that thread's walk over it, and a sink freed after the
// edit may still be in its hands. Captures come and go through one distributing sink instead,
// added once, whose lock both its walk and its edits take.
spdlog::sinks::dist_sink_mt& captures() {
    static const std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
        auto made = std::make_shared<spdlog::sinks::dist_sink_mt>();
        koru::log::logger().sinks().push_back(made);
        return made;
    }();
    return *sink;
}

} // namespace

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) {
    captures().add_sink(m_sink);
}

LogCapture::~LogCapture() {
    captures().remove_sink(m_sink);
}

std::vector<std::string> LogCapture::lines() const {
    return m_sink->lines();
}

int LogCapture::count(const std::string& text) const {
    const auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

} // namespace koru::test
