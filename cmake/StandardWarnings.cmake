add_library(pm_warnings INTERFACE)
target_compile_options(pm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Woverloaded-virtual -Wextra-semi)
if(PM_WERROR)
  target_compile_options(pm_warnings INTERFACE -Werror)
endif()
# GCC 12 at -O3 (the Release flags, used by the release and bench presets)
# reports a -Wrestrict overlap inside libstdc++'s std::string that cannot
# happen ("literal" + std::string&&, and similar inserts). Only for that
# compiler and those flags it stays a warning instead of stopping the build;
# every other warning is still an error. Remove once GCC 12 (Debian 12's
# compiler) is no longer a supported compiler.
if(PM_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(pm_warnings INTERFACE $<$<CONFIG:Release>:-Wno-error=restrict>)
endif()
