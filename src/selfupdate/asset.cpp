/*
 * Builds the published file name, which serves both as the key looked up in the checksum table and
 * as the download name.
 */
#include "selfupdate/asset.hpp"

#include "platform/build_target.hpp"

namespace pm::selfupdate {

std::string AssetFor(std::string_view system, std::string_view arch) {
  std::string name = "pm-client-";
  name += system;
  name += '-';
  name += arch;
  if (system == "windows") {
    name += ".exe";
  }
  return name;
}

std::string AssetName() {
  return AssetFor(platform::BuildSystem(), platform::BuildArch());
}

}  // namespace pm::selfupdate
