#pragma once
// The document or address a window presents, read from the accessibility
// bus (AT-SPI over D-Bus; no library beyond GIO).
//
// The application's accessible is the registry child whose bus connection
// belongs to one of the application's processes; its window is the child
// that is active (for the active window), else the child named like the
// window. The document is that window's Document attribute "DocURL" (else
// "URI"), else the same of its first direct child that has one. Every call
// is bounded by a short time-out; nothing is started on either bus.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Workspace.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace hushwall {

struct AccessibleDocumentReader {
    AccessibleDocumentReader() = delete;

    // On the session's accessibility bus; nothing when there is none.
    static std::optional<std::string> documentURL(const RunningApplication& app, const WorkspaceWindow& window);
    // On the given accessibility bus.
    static std::optional<std::string> documentURL(GDBusConnection* bus, const std::vector<pid_t>& processIDs,
                                                  const WorkspaceWindow& window);

    // AT_SPI_BUS_ADDRESS, else what org.a11y.Bus on the session bus answers.
    static std::optional<std::string> busAddress();
};

}  // namespace hushwall
