# The version is that of the host's package.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
