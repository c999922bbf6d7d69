/*
 * Asks the kernel for the device and inode of a path or an open descriptor through lstat, stat or
 * fstat, and answers none whenever that call fails.
 */
#include "platform/files/FileIdentity.h"

#include <sys/stat.h>

namespace koru::platform {

std::optional<FileIdentity> regularFileIdentityAt(const std::string& path) {
    struct stat info {};
    // lstat describes a symbolic link itself, so a link at `path` fails S_ISREG and answers none.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)};
}

std::optional<FileIdentity> fileIdentityAt(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)};
}

std::optional<FileIdentity> fileIdentityOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return FileIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)};
}

} // namespace koru::platform
