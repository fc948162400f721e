add_library(pm_warnings INTERFACE)
target_compile_options(pm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Woverloaded-virtual -Wextra-semi)
if(PM_WERROR)
  target_compile_options(pm_warnings INTERFACE -Werror)
endif()
