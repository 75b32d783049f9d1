/*
 * Holds the process-wide group identifier behind a mutex and picks the shared directory from the
 * first place that exists.
 */
#include "HushwallCore/AppGroup.hpp"

#include <mutex>

namespace hushwall {
namespace {

std::mutex& identifierMutex() {
    static std::mutex m;
    return m;
}

// Built on first use, so it is ready even for static initialisers elsewhere. Callers must hold
// identifierMutex().
std::string& identifierStorage() {
    static std::string value = AppGroup::placeholderIdentifier;
    return value;
}

}  // namespace

std::string AppGroup::identifier() {
    std::lock_guard lock(identifierMutex());
    return identifierStorage();
}

void AppGroup::setIdentifier(std::string identifier) {
    std::lock_guard lock(identifierMutex());
    identifierStorage() = std::move(identifier);
}

std::optional<std::filesystem::path> AppGroup::containerURL(const std::string&) { return std::nullopt; }

// The identifier matters only to containerURL; the fallbacks do not use it, so different
// identifiers share one directory.
std::filesystem::path AppGroup::baseDirectory(const std::string& identifier, const ProcessEnvironment& env) {
    std::optional<std::filesystem::path> root = containerURL(identifier);
    if (!root) root = xdg::applicationSupportDirectory(env);
    if (!root) root = xdg::privateTemporaryDirectory(env);
    if (!root) return {};
    return *root / directoryName;
}

}  // namespace hushwall
