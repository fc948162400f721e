# pm_library(<folder> DEPS ...): one static library per src/ folder, built from
# every .cpp in it and in its sub-folders (harness/ keeps one per harness).
# Files ending in _posix.cpp or _win32.cpp are taken only on their platform.
function(pm_library folder)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  if(NOT sources)
    # A folder whose code has not arrived yet still lets dependants link.
    add_library(pm_${folder} INTERFACE)
    target_link_libraries(pm_${folder} INTERFACE pm_settings ${L_DEPS})
    return()
  endif()
  add_library(pm_${folder} STATIC ${sources})
  target_link_libraries(pm_${folder} PUBLIC pm_settings ${L_DEPS} PRIVATE pm_warnings ${L_PRIVATE_DEPS})
endfunction()
