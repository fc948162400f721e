set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(PM_WERROR "Treat warnings as errors" OFF)
option(PM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(PM_TSAN "Build with ThreadSanitizer" OFF)
option(PM_FUZZ "Build the libFuzzer programs of fuzz/ (clang) instead of the tests" OFF)
option(PM_CLANG_TIDY "Run clang-tidy while compiling" OFF)
option(PM_STATIC_RUNTIME "Link libstdc++ into pm-client (Linux releases)" OFF)
option(PM_REPRODUCIBLE "Leave the build's folders and time out of the executables (releases)" OFF)

# "CI": RelWithDebInfo with assertions kept.
set(CMAKE_CXX_FLAGS_CI "-O2 -g" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_CI "" CACHE STRING "" FORCE)

add_library(pm_settings INTERFACE)
target_compile_definitions(pm_settings INTERFACE PM_VERSION="${PM_VERSION}")
target_include_directories(pm_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(WIN32)
  target_compile_definitions(pm_settings INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endif()
if(MINGW)
  # libstdc++ 12 builds std::binary_semaphore on its portable atomic-wait
  # pool wherever there is no futex, and that pool can miss a wake-up: a
  # thread ending a stop_callback while another thread runs it then waits
  # forever (every cancelled wait of a context ends that way). Semaphores of
  # the C library (winpthreads) do not have the fault. The switch changes
  # the layout of std::counting_semaphore, which is fine while every object
  # is built with it, as here (libstdc++ itself has no semaphore in its
  # interface). Remove when the mingw-w64 compiler is GCC 13 or newer.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()
if(PM_SANITIZE)
  target_compile_options(pm_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pm_settings INTERFACE -fsanitize=address,undefined)
endif()
if(PM_FUZZ)
  # Every library is instrumented for coverage; only the fuzz programs link
  # libFuzzer's main (fuzz/CMakeLists.txt).
  target_compile_options(pm_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pm_settings INTERFACE -fsanitize=address,undefined)
endif()
if(PM_TSAN)
  target_compile_options(pm_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(pm_settings INTERFACE -fsanitize=thread)
endif()
if(PM_REPRODUCIBLE)
  # Two builds from different folders give the same bytes: no absolute path
  # of the sources or the build reaches the objects, and the Windows linker
  # writes no link time into the PE header. Timestamps of packaged files come
  # from SOURCE_DATE_EPOCH (see scripts/release).
  target_compile_options(pm_settings INTERFACE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
  if(WIN32)
    target_link_options(pm_settings INTERFACE -Wl,--no-insert-timestamp)
  endif()
endif()
if(PM_CLANG_TIDY)
  find_program(CLANG_TIDY_EXE NAMES clang-tidy-22 clang-tidy REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${CLANG_TIDY_EXE})
endif()
