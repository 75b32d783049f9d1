#include "Platform/Foundation/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace hushwall::fileio {

namespace {

ReadResult readOpenFile(int fd, size_t maxBytes) {
    ReadResult r;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        r.error = errno;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.status = ReadStatus::notRegularFile;
        return r;
    }
    std::string out;
    size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    out.reserve(std::min(hint, maxBytes) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            return r;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            r.status = ReadStatus::tooLarge;
            return r;
        }
    }
    r.status = ReadStatus::ok;
    r.bytes = std::move(out);
    return r;
}

ReadResult readWith(int dirfd, const char* name, ReadOptions options) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!options.followSymlinks) flags |= O_NOFOLLOW;
    int fd = ::openat(dirfd, name, flags);
    if (fd < 0) {
        ReadResult r;
        r.error = errno;
        if (errno == ENOENT) {
            r.status = ReadStatus::notFound;
        } else if (errno == ELOOP || errno == ENXIO) {
            r.status = ReadStatus::notRegularFile;
        } else {
            r.status = ReadStatus::failed;
        }
        return r;
    }
    ReadResult r = readOpenFile(fd, options.maxBytes);
    ::close(fd);
    return r;
}

std::string temporaryName(const char* name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string base(name);
    auto slash = base.rfind('/');
    std::string dir = slash == std::string::npos ? "" : base.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? base : base.substr(slash + 1);
    char suffix[17];
    static const char* hex = "0123456789abcdef";
    uint64_t v = rng();
    for (int i = 0; i < 16; ++i) suffix[i] = hex[(v >> (i * 4)) & 0xF];
    suffix[16] = 0;
    return dir + "." + file + "." + suffix + ".tmp";
}

}  // namespace

ReadResult readRegularFile(const std::filesystem::path& path, ReadOptions options) {
    return readWith(AT_FDCWD, path.c_str(), options);
}

ReadResult readRegularFileAt(int dirfd, const char* name, ReadOptions options) {
    return readWith(dirfd, name, options);
}

WriteResult writeFileAtomicallyAt(int dirfd, const char* name, std::string_view bytes, mode_t mode) {
    WriteResult r;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = temporaryName(name);
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        r.error = errno;
        r.step = "open";
        return r;
    }
    auto fail = [&](const char* step) {
        r.error = errno;
        r.step = step;
        ::close(fd);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    };
    if (::fchmod(fd, mode) != 0) return fail("open");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("fsync");
    if (::close(fd) != 0) {
        r.error = errno;
        r.step = "write";
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    }
    if (::renameat(dirfd, tmp.c_str(), dirfd, name) != 0) {
        r.error = errno;
        r.step = "rename";
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    }
    r.ok = true;
    return r;
}

WriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    return writeFileAtomicallyAt(AT_FDCWD, path.c_str(), bytes, mode);
}

bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (error) *error = ENOTDIR;
        return false;
    }
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            if (error) *error = errno;
            return false;
        }
    }
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
}

FileStatus statPath(const std::filesystem::path& path, bool followSymlinks) {
    FileStatus s;
    struct stat st {};
    int rc = followSymlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return s;
    s.exists = true;
    s.isRegular = S_ISREG(st.st_mode);
    s.isDirectory = S_ISDIR(st.st_mode);
    s.isSymlink = S_ISLNK(st.st_mode);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtimeNanoseconds = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

}  // namespace hushwall::fileio
