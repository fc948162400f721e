# The configure step's check of the key-set file (cmake/ReleaseKeys.cmake):
# it accepts exactly the keys the program can read, since a key it let
# through but the program cannot decode stops that program when it first
# reads its keys. Run as
#   cmake -DSOURCE=<source dir> -DWORK=<empty folder> -P release_keys_test.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED KEYS)
  # One configure of a key set, in a process of its own.
  include(${SOURCE}/cmake/ReleaseKeys.cmake)
  pm_release_keys_source("${KEYS}" "${OUT}")
  return()
endif()

# A P-256 public key (a public key only, made for this test).
set(good "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERMNuMFGI0ng1rj5nFMjUd0lTryj2dZ9kb0iaX0OIarIg+8smcrElA9ku3s/fGJibGy2pYsGR/l4A2IKV9X9c0w==")
string(SUBSTRING "${good}" 0 121 body)
# "name|file content|accepted"
set(cases
  "a key and a comment|# keys\\n2027a ${good}\\n|1"
  "a byte too many, same length|2027a ${body}AA=\\n|0"
  "no padding, same length|2027a ${body}AAA\\n|0"
  "cut short|2027a ${body}\\n|0"
  "an id twice|a ${good}\\na ${good}\\n|0")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failed 0)
set(i 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 content)
  list(GET parts 2 accepted)
  string(REPLACE "\\n" "\n" content "${content}")
  math(EXPR i "${i} + 1")
  file(WRITE "${WORK}/keys-${i}.txt" "${content}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DKEYS=${WORK}/keys-${i}.txt
            -DOUT=${WORK}/keys-${i}.cpp -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(accepted AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: refused: ${err}")
    set(failed 1)
  elseif(NOT accepted AND rc EQUAL 0)
    message(SEND_ERROR "${name}: accepted")
    set(failed 1)
  elseif(accepted)
    file(READ "${WORK}/keys-${i}.cpp" source)
    string(FIND "${source}" "{\"2027a\", \"${good}\"}" at)
    if(at LESS 0)
      message(SEND_ERROR "${name}: the key is not in the source:\n${source}")
      set(failed 1)
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "release key set check failed")
endif()
