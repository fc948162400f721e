# nlohmann-json for the cross build: the host's header-only package, seen
# through a folder that holds only its headers. Its own config would put all of
# /usr/include on the include path, where the host's C library headers would
# shadow mingw's.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_pm_json_include ${CMAKE_BINARY_DIR}/cross-include/nlohmann_json)
  file(MAKE_DIRECTORY ${_pm_json_include})
  if(NOT EXISTS ${_pm_json_include}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_pm_json_include}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_pm_json_include})
  unset(_pm_json_include)
endif()
