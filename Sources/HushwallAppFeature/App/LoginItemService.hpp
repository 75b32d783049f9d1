#pragma once
// The application's start-at-login registration, as a port: the delegate
// reads its status and registers or unregisters it. XdgAutostartLoginItem is
// the Linux form; tests use a fake.
#include <exception>
#include <string>

namespace hushwall {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

class LoginItemError : public std::exception {
public:
    enum class Kind { registerFailed, unregisterFailed };
    Kind kind;
    std::string description;  // what went wrong, with the platform's reason

    LoginItemError(Kind kind, std::string description);
    const char* what() const noexcept override { return description.c_str(); }
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
    // Where the registration lives, for people (empty when it has no place).
    virtual std::string location() const { return {}; }
};

// Registers when `enabled` and not registered (any status but enabled),
// unregisters when not `enabled` and registered. Throws LoginItemError.
void bringLoginItemInLine(LoginItemService& item, bool enabled);

}  // namespace hushwall
