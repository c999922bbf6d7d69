#pragma once

#include <functional>
#include <string>

namespace koru::platform {

// The one way in for every long-lived thread of a service (network send and receive, the file
// writer, the link): whatever escapes the body is caught, logged with the thread's name and
// handed to `failed`, so the service can show itself failed. An exception never ends KORU.
// `failed` runs on the same thread and must not throw; one that does is logged and ignored.
void runThreadBody(const char* name, const std::function<void()>& body,
                   const std::function<void(const std::string& why)>& failed) noexcept;

} // namespace koru::platform
