#include "HushwallAppFeature/App/LoginItemService.hpp"

namespace hushwall {

LoginItemError::LoginItemError(Kind kind_, std::string description_)
    : kind(kind_), description(std::move(description_)) {}

}  // namespace hushwall
