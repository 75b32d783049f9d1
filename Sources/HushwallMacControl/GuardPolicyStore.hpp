#pragma once
// Where "policy.json" lives, and writing a policy to it.
//   root:      /var/lib/Tolvane/policy.json
//   otherwise: <XDG data home>/Tolvane/policy.json, else
//              <private temporary directory>/Tolvane/policy.json
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "HushwallMacControl/GuardPolicy.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class GuardPolicyStore {
public:
    class StoreError : public std::exception {
    public:
        enum class Kind { writeFailed, encodingFailed };
        Kind kind;
        std::string description;  // writeFailed: the platform's description

        StoreError(Kind kind, std::string description = {});
        const char* what() const noexcept override;
        friend bool operator==(const StoreError& a, const StoreError& b) {
            return a.kind == b.kind && (a.kind != Kind::writeFailed || a.description == b.description);
        }

    private:
        std::string message_;
    };

    static constexpr const char* directoryName = "Tolvane";
    static constexpr const char* fileName = "policy.json";
    static constexpr const char* systemBaseDirectory = "/var/lib";

    std::filesystem::path url;

    explicit GuardPolicyStore(std::filesystem::path url);
    GuardPolicyStore();  // at defaultURL()

    // Empty when neither the data home nor a private temporary directory
    // can be found (saving there fails).
    static std::filesystem::path defaultURL(const ProcessEnvironment& env = ProcessEnvironment::current());

    // Throws StoreError.
    void save(const GuardPolicy& policy) const;
    // Absent on any failure.
    std::optional<GuardPolicy> load() const;
};

}  // namespace hushwall
