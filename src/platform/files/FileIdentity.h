#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace koru::platform {

// Which file a name led to: its device and inode. Another file put at the same path (a new file
// saved over it, a link) has another identity, however alike its name and contents.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the ordinary file at `path`, a symbolic link there not followed; none when
// nothing is there or it is something else (a link, a folder, a pipe).
std::optional<FileIdentity> regularFileIdentityAt(const std::string& path);

// The identity of whatever file `path` leads to, a symbolic link followed; none when it leads
// nowhere.
std::optional<FileIdentity> fileIdentityAt(const std::string& path);

// The identity of the file open as `fd`; none when it cannot be asked.
std::optional<FileIdentity> fileIdentityOf(int fd);

} // namespace koru::platform
