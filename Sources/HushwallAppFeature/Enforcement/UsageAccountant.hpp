#pragma once
// Who charges time in front to a settings document. Every main window runs
// its own loop over the same document; only one of them (the owner) may
// charge a second, so no second is counted twice. The first loop that asks
// becomes the owner of that document until it gives the ownership back.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hushwall {

class UsageAccountant {
public:
    // The one accountant of the process.
    static std::shared_ptr<UsageAccountant> shared();

    // Whether `owner` may charge time to the document: true when it owns the
    // document or nobody does (it then becomes the owner).
    bool mayCharge(const std::string& document, const void* owner);
    // Whether another owner holds the document.
    bool ownedByAnother(const std::string& document, const void* owner);
    // Gives up every document `owner` holds.
    void release(const void* owner);

private:
    std::mutex mutex_;
    std::map<std::string, const void*> owners_;
};

}  // namespace hushwall
