/*
 * Holds the empty body of openSettings, so calling it changes nothing.
 */
#include "HushwallAppFeature/App/AppBlockingPermissionModel.hpp"

namespace hushwall {

void AppBlockingPermissionModel::openSettings() {}

}  // namespace hushwall
