/*
 * Carries out read, write, append, list and exists requests on files beneath one base folder and
 * answers with a map of strings. handle first checks the path purely as text, then opens a Folder
 * on the base and reaches the file through descriptors relative to it. That is why the text check
 * must come first: the folder code relies on parts without slashes or "..". A step that fails
 * throws a Failure, whose code becomes the reply's error. The broker keeps the base path and the
 * resolution mode between requests, not an open folder.
 */
#include "HushwallCore/LocalFileBroker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

// The switch has no default, so a compiler can warn when a new enumerator lacks its text. The last
// return serves a value outside the enumeration.
std::string_view code(LocalFileError error) {
    switch (error) {
        case LocalFileError::invalidPath: return "invalid-path";
        case LocalFileError::unsupportedFileType: return "unsupported-file-type";
        case LocalFileError::unsupportedAction: return "unsupported-action";
        case LocalFileError::invalidJson: return "invalid-json";
        case LocalFileError::invalidText: return "invalid-text";
        case LocalFileError::fileTooLarge: return "file-too-large";
    }
    return "local-file-error";
}

namespace {

// A failed step: a broker error or an errno of the file layer.
struct Failure {
    std::string code;
};

Failure fail(LocalFileError error) { return Failure{std::string(code(error))}; }

// Other errors, such as EACCES or ENOTDIR, share "local-file-error"; statBeneath counts on that
// for a parent that is not a folder.
Failure failErrno(int error) {
    if (error == ELOOP || error == EXDEV) return fail(LocalFileError::invalidPath);  // a symlink or an escape
    if (error == ENOENT) return Failure{"not-found"};
    return Failure{"local-file-error"};
}

// The largest 64-bit value has 20 digits, so 24 characters suffice and the error field of the
// result needs no check.
std::string decimal(size_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// Plain range tests do not depend on the locale and are defined for negative char values, unlike
// std::isalpha.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The text after the last "." of a name; empty when there is none, or when
// the only "." begins the name.
std::string extensionOf(std::string_view name) {
    // "a.tar.json" gives "json"; "name." gives an empty text, the same as no dot.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

bool hasAllowedExtension(std::string_view name) {
    // The name is lowercased and loses its dot before the comparison, so entries of
    // allowedExtensions match just when written in lower case without a dot.
    std::string ext = asciiLowercased(extensionOf(name));
    for (auto allowed : LocalFileBroker::allowedExtensions) {
        if (ext == allowed) return true;
    }
    return false;
}

// A checked relative path: its parts and their "/"-joined text.
struct NormalizedPath {
    std::vector<std::string> parts;
    std::string text;
};

// Turns loose input into one canonical spelling or throws. For example " logs\day//a.json/ " is
// trimmed, gets forward slashes, loses the doubled and the final one, and ends as
// "logs/day/a.json" with three parts, provided its characters are allowed.
NormalizedPath normalizePath(std::string_view raw, bool allowsDirectory) {
    std::string s = text::trimWhitespaceAndNewlines(raw);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string collapsed;
    for (char c : s) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
        collapsed += c;
    }
    // Runs are collapsed by now, so one removal is enough. A lone "/" becomes empty here and then
    // counts as the base folder where a directory is allowed.
    if (!collapsed.empty() && collapsed.back() == '/') collapsed.pop_back();
    if (collapsed.empty()) {
        if (allowsDirectory) return {};
        throw fail(LocalFileError::invalidPath);
    }
    if (collapsed.front() == '/') throw fail(LocalFileError::invalidPath);
    // A URL scheme ("file:") or a drive letter ("C:/").
    if (isAsciiLetter(collapsed.front())) {
        // Scans the characters a URL scheme may have. "file:x" stops at the colon and is refused,
        // "a.json" runs to the end and passes, and "a/b:c" stops at the slash, which leaves its
        // colon to the character check below.
        size_t i = 1;
        while (i < collapsed.size() && (isAsciiLetter(collapsed[i]) || isAsciiDigit(collapsed[i]) ||
                                        collapsed[i] == '+' || collapsed[i] == '.' || collapsed[i] == '-')) {
            ++i;
        }
        if (i < collapsed.size() && collapsed[i] == ':') throw fail(LocalFileError::invalidPath);
    }
    NormalizedPath out;
    size_t start = 0;
    // The text is not empty and has no slash at its end, so the last part ends the loop: for
    // "a/b", start goes 0, 2, 4, and 4 is past the size of 3.
    while (start <= collapsed.size()) {
        size_t slash = collapsed.find('/', start);
        if (slash == std::string::npos) slash = collapsed.size();
        std::string part = collapsed.substr(start, slash - start);
        // Refusing a leading dot also shuts out hidden names, in line with listEntries, which
        // skips them.
        if (part.empty() || part.front() == '.') throw fail(LocalFileError::invalidPath);  // also "." and ".."
        for (char c : part) {
            if (LocalFileBroker::allowedPathCharacters.find(c) == std::string_view::npos) {
                throw fail(LocalFileError::invalidPath);
            }
        }
        out.parts.push_back(std::move(part));
        start = slash + 1;
    }
    out.text = collapsed;
    return out;
}

NormalizedPath resolveFile(std::string_view raw) {
    NormalizedPath p = normalizePath(raw, false);
    // back() is valid because normalizePath returns at least one part when no directory is
    // allowed.
    if (!hasAllowedExtension(p.parts.back())) throw fail(LocalFileError::unsupportedFileType);
    return p;
}

bool validJson(std::string_view bytes) { return json::parse(bytes).has_value(); }

// ---- confined file access ----

class Folder {
public:
    // Keeps the base folder open for one request. Later steps start from this descriptor and not
    // from the path text, so they stay in the same folder even if it is renamed meanwhile.
    Folder(const std::filesystem::path& base, LocalFileBroker::PathResolution resolution)
        : resolution_(resolution) {
        base_ = FileDescriptor(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base_.get() < 0) throw failErrno(errno);
    }

    // Opens parts[0..count) beneath the folder, following no symlink.
    FileDescriptor open(const std::vector<std::string>& parts, size_t count, int flags) const {
        // No parts means the base itself. Opening "." gives a descriptor with its own read
        // position, where dup would share that of base_. This serves a listing of the base and the
        // parent of a one-part path.
        if (count == 0) {
            FileDescriptor fd(::openat(base_.get(), ".", flags | O_CLOEXEC));
            if (fd.get() < 0) throw failErrno(errno);
            return fd;
        }
        if (resolution_ == LocalFileBroker::PathResolution::automatic) {
            std::string joined;
            for (size_t i = 0; i < count; ++i) {
                if (i) joined += '/';
                joined += parts[i];
            }
            // Must start zeroed: the kernel rejects an openat2 call with a nonzero mode when no
            // file is to be created.
            open_how how{};
            how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);  // RESOLVE_NO_SYMLINKS covers the last part
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            long fd = ::syscall(SYS_openat2, base_.get(), joined.c_str(), &how, sizeof how);
            if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
            // These errors can mean that the call itself is not available: an older kernel, a
            // structure it does not know, or a system call filter. The walk below then does the
            // work. Another error is an answer about the path and is final.
            if (errno != ENOSYS && errno != E2BIG && errno != EPERM) throw failErrno(errno);
        }
        // Opens one part at a time relative to the folder before it. O_NOFOLLOW judges just the
        // last component of a name, so the walk needs parts without slashes, as normalizePath
        // delivers them.
        FileDescriptor current;
        int at = base_.get();
        for (size_t i = 0; i < count; ++i) {
            bool last = i + 1 == count;
            int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            FileDescriptor next(::openat(at, parts[i].c_str(), f));
            if (next.get() < 0) {
                // Saved at once, since the fstatat below may overwrite errno.
                int error = errno;
                // O_NOFOLLOW with O_DIRECTORY may answer ENOTDIR for a symlink.
                if (error == ENOTDIR) {
                    struct stat st {};
                    if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                        error = ELOOP;
                    }
                }
                throw failErrno(error);
            }
            // The descriptor just opened becomes the folder for the next part, so "at" must be
            // read again after the move.
            current = std::move(next);
            at = current.get();
        }
        return current;
    }

    // The parent folder of the last part, created with its missing parents.
    FileDescriptor createParent(const std::vector<std::string>& parts) const {
        // A duplicate, so that the caller can own the result while base_ stays open, also when the
        // path has a single part and the loop does not run.
        FileDescriptor current(::dup(base_.get()));
        if (current.get() < 0) throw failErrno(errno);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            // EEXIST is accepted whatever stands there; the open that follows turns down a file or
            // a symlink. For "a/b/c.json" this makes "a" and "a/b". Folders already made stay when
            // a later step fails.
            if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) throw failErrno(errno);
            FileDescriptor next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                int error = errno;
                struct stat st {};
                if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    error = ELOOP;
                }
                throw failErrno(error);
            }
            current = std::move(next);
        }
        return current;
    }

private:
    FileDescriptor base_;
    LocalFileBroker::PathResolution resolution_;
};

// Reads a regular file of at most maximumBytes: the size is checked first,
// then at most one byte more than the limit is read.
std::string readLimited(const Folder& folder, const NormalizedPath& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, since the type is not
    // known until fstat. Checking the open descriptor and not the path means that what was checked
    // is what gets read.
    FileDescriptor fd = folder.open(path.parts, path.parts.size(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw failErrno(errno);
    if (!S_ISREG(st.st_mode)) throw Failure{"local-file-error"};
    if (st.st_size > static_cast<off_t>(LocalFileBroker::maximumBytes)) throw fail(LocalFileError::fileTooLarge);
    std::string bytes;
    // The spare byte shows a file that grew after fstat. Were the limit 10, reading 11 bytes would
    // prove it too long, while exactly 10 would pass.
    bytes.resize(LocalFileBroker::maximumBytes + 1);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // An interrupted read is repeated, and a short read just goes round again; a result of
            // 0 marks the end of the file.
            if (errno == EINTR) continue;
            throw failErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > LocalFileBroker::maximumBytes) throw fail(LocalFileError::fileTooLarge);
    bytes.resize(done);
    return bytes;
}

// What is at the path, without following symlinks: absent when nothing is.
std::optional<struct stat> statBeneath(const Folder& folder, const NormalizedPath& path) {
    FileDescriptor parent;
    try {
        // Opens the parent, which for a one-part path is the base itself, so that the last part
        // can be examined without opening it.
        parent = folder.open(path.parts, path.parts.size() - 1, O_RDONLY | O_DIRECTORY);
    } catch (const Failure& f) {
        if (f.code == "not-found" || f.code == "local-file-error") return std::nullopt;  // missing or not a folder
        throw;
    }
    struct stat st {};
    if (::fstatat(parent.get(), path.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw failErrno(errno);
    }
    if (S_ISLNK(st.st_mode)) throw fail(LocalFileError::invalidPath);
    // This may describe a folder as well as a file; readLimited is what insists on a regular file.
    return st;
}

// Looks at the target before replacing it, so a symlink or a folder of that name is refused. When
// nothing is there yet, fstatat fails and the write goes ahead. The file is written with mode
// 0600.
void writeAtomically(const Folder& folder, const NormalizedPath& path, std::string_view bytes) {
    FileDescriptor parent = folder.createParent(path.parts);
    const std::string& name = path.parts.back();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw fail(LocalFileError::invalidPath);
        if (!S_ISREG(st.st_mode)) throw Failure{"local-file-error"};
    }
    auto result = fileio::writeFileAtomicallyAt(parent.get(), name.c_str(), bytes, 0600);
    if (!result.ok) throw failErrno(result.error);
}

std::string listEntries(const Folder& folder, const NormalizedPath& path) {
    FileDescriptor dirfd = folder.open(path.parts, path.parts.size(), O_RDONLY | O_DIRECTORY);
    // The stream takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and dirfd stays usable for fstatat.
    FileDescriptor forStream(::dup(dirfd.get()));
    if (forStream.get() < 0) throw failErrno(errno);
    DIR* dir = ::fdopendir(forStream.get());
    if (dir == nullptr) throw failErrno(errno);
    // Given up after fdopendir has succeeded, and not before: on failure forStream still owns the
    // descriptor, on success the stream does.
    forStream.release();

    struct Entry {
        std::string kind;
        std::string name;
        std::string extension;
    };
    std::vector<Entry> entries;
    int failure = 0;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // therefore has to be zero before the call, which is why it is cleared again at the end of the
    // loop body.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view name(d->d_name);
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(dirfd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Kept and thrown after closedir, so the stream is closed first. One entry that cannot
            // be examined fails the whole listing instead of shortening it.
            failure = errno;
            break;
        }
        // Only what the other actions can use: folders and regular files.
        if (S_ISDIR(st.st_mode)) {
            entries.push_back({"directory", text::sanitizedUtf8(name), {}});
        } else if (S_ISREG(st.st_mode) && hasAllowedExtension(name)) {
            std::string shown = text::sanitizedUtf8(name);
            entries.push_back({"file", shown, "." + asciiLowercased(extensionOf(shown))});
        }
        errno = 0;
    }
    if (failure == 0 && errno != 0) failure = errno;
    ::closedir(dir);
    if (failure != 0) throw failErrno(failure);

    // "directory" sorts before "file", so folders come first. Names that became equal through the
    // UTF-8 replacement keep the order in which they were read.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.name < b.name;  // UTF-8 byte order is code point order
    });
    json::Json array = json::Json::array();
    for (const Entry& e : entries) {
        // The path is relative to the base, not to the listed folder: "a.json" inside "logs" gets
        // "logs/a.json", the form in which a read request takes it.
        json::Json item{{"name", e.name},
                        {"path", path.text.empty() ? e.name : path.text + "/" + e.name},
                        {"kind", e.kind}};
        if (e.kind == "file") item["extension"] = e.extension;
        array.push_back(std::move(item));
    }
    return json::encodeCompact(array);
}

}  // namespace

LocalFileBroker::LocalFileBroker(const std::filesystem::path& baseURL, PathResolution resolution)
    : resolution_(resolution) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(baseURL, ec);
    // Without a usable current directory the path stays as given.
    if (ec) absolute = baseURL;
    baseURL_ = absolute.lexically_normal();
    // "/srv/files/" keeps its final slash through normalization and so has no file name; its
    // parent path is "/srv/files". The root is left alone.
    if (baseURL_.has_filename() == false && baseURL_ != baseURL_.root_path()) baseURL_ = baseURL_.parent_path();
    // The outcome is not checked here. Write and append ask for the folder again, and the other
    // actions report an error from Folder when it is missing.
    fileio::ensureDirectory(baseURL_, 0700);
}

std::optional<std::filesystem::path> LocalFileBroker::defaultBaseURL(const ProcessEnvironment& environment) {
    auto support = xdg::applicationSupportDirectory(environment);
    if (!support) return std::nullopt;
    return *support / "Hushwall" / "LocalFiles";
}

// Starts from "ok" as "false"; handle changes it as its last step, so a branch that throws cannot
// leave a success behind. The caller's texts are made valid UTF-8 before they are echoed.
LocalFileBroker::Reply LocalFileBroker::responseBase(std::string_view action, std::string_view path,
                                                     std::string_view requestID) {
    std::string actionText = text::sanitizedUtf8(action);
    return Reply{{"ok", "false"},
                 {"eventName", actionText},
                 {"action", actionText},
                 {"path", text::sanitizedUtf8(path)},
                 {"directoryPath", ""},
                 {"requestId", text::sanitizedUtf8(requestID)}};
}

// Picks a branch by the exact action text. A branch checks its input before it opens the base
// folder, and a refusal at any step lands in the handlers below.
LocalFileBroker::Reply LocalFileBroker::handle(std::string_view action, std::string_view path,
                                               const std::optional<std::string>& text,
                                               std::string_view requestID) const {
    Reply reply = responseBase(action, path, requestID);
    try {
        if (action == "read" || action == "readJson") {
            NormalizedPath file = resolveFile(path);
            Folder folder(baseURL_, resolution_);
            std::string bytes = readLimited(folder, file);
            if (!text::isValidUtf8(bytes)) throw fail(LocalFileError::invalidText);
            if (action == "readJson" && !validJson(bytes)) throw fail(LocalFileError::invalidJson);
            reply["eventName"] = "read";
            reply["bytes"] = decimal(bytes.size());
            // Copied before the next line moves bytes away; the two lines must keep this order.
            if (action == "readJson") reply["valueJSON"] = bytes;
            reply["text"] = std::move(bytes);
        } else if (action == "write" || action == "writeJson") {
            NormalizedPath file = resolveFile(path);
            // A missing text counts as empty, so a plain write then leaves an empty file.
            std::string_view bytes = text ? std::string_view(*text) : std::string_view();
            // The content checks come before ensureDirectory, so a refused write creates no
            // folders.
            if (action == "writeJson" && !validJson(bytes)) throw fail(LocalFileError::invalidJson);
            if (bytes.size() > maximumBytes) throw fail(LocalFileError::fileTooLarge);
            fileio::ensureDirectory(baseURL_, 0700);
            Folder folder(baseURL_, resolution_);
            writeAtomically(folder, file, bytes);
            reply["eventName"] = "write";
            reply["bytes"] = decimal(bytes.size());
        } else if (action == "append") {
            NormalizedPath file = resolveFile(path);
            fileio::ensureDirectory(baseURL_, 0700);
            Folder folder(baseURL_, resolution_);
            std::string bytes;
            // Append reads the old content, adds to it and replaces the whole file; a file that
            // does not exist starts out empty. Nothing here locks the file between the read and
            // the write.
            if (statBeneath(folder, file)) bytes = readLimited(folder, file);
            if (text) {
                // The subtraction cannot wrap, because readLimited returns at most maximumBytes.
                // Were the limit 100 and the file 90 bytes long, 10 more would pass and 11 would
                // not.
                if (text->size() > maximumBytes - bytes.size()) throw fail(LocalFileError::fileTooLarge);
                bytes += *text;
            }
            writeAtomically(folder, file, bytes);
            reply["eventName"] = "append";
            reply["bytes"] = decimal(bytes.size());
        } else if (action == "list") {
            // An empty path is accepted and lists the base folder. The extension check is left out
            // because a folder needs none.
            NormalizedPath dir = normalizePath(path, true);
            Folder folder(baseURL_, resolution_);
            reply["entriesJSON"] = listEntries(folder, dir);
            reply["eventName"] = "list";
            reply["directoryPath"] = dir.text;
        } else if (action == "exists") {
            NormalizedPath file = resolveFile(path);
            Folder folder(baseURL_, resolution_);
            reply["eventName"] = "exists";
            // Absence is an answer and not a failure: the reply then has "ok" as "true" and
            // "exists" as "false".
            reply["exists"] = statBeneath(folder, file) ? "true" : "false";
        } else {
            throw fail(LocalFileError::unsupportedAction);
        }
        reply["ok"] = "true";
    } catch (const Failure& failure) {
        // Built afresh, so that no key set before the failure stays in an error reply.
        reply = responseBase(action, path, requestID);
        reply["eventName"] = "error";
        reply["error"] = failure.code;
    } catch (const std::exception&) {
        // Takes standard library exceptions, such as a failed allocation, and reports them under
        // the general code.
        reply = responseBase(action, path, requestID);
        reply["eventName"] = "error";
        reply["error"] = "local-file-error";
    }
    return reply;
}

}  // namespace hushwall
