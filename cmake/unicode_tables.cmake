# Writes the Unicode tables of util (src/util/unicode_tables.hpp) from the
# Unicode Character Database as Debian's unicode-data package installs it.
# Runs in script mode at build time, so that native and cross builds share one
# generator and need no host compiler:
#   cmake -DUCD_DIR=/usr/share/unicode -DOUT=unicode_tables.cpp -P unicode_tables.cmake
#
# Printable: the general categories L, M, N, P and S, and U+0020 (the rule of
# Go's strconv.IsPrint). Everything else is not: other separators, controls,
# format characters, private use, surrogates, and code points UnicodeData.txt
# does not list (unassigned, non-characters).
# White space: the White_Space property of PropList.txt.
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS UCD_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "unicode_tables.cmake: -D${var}=... is required")
  endif()
endforeach()

set(data ${UCD_DIR}/UnicodeData.txt)
set(props ${UCD_DIR}/PropList.txt)
foreach(file IN ITEMS ${data} ${props})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "unicode_tables.cmake: ${file} is missing (Debian package unicode-data; run scripts/bootstrap)")
  endif()
endforeach()

# Only the lines of printable characters: field 3 is the general category.
# "<..., First>" and "<..., Last>" lines bound a range all of that category.
file(STRINGS ${data} lines REGEX "^[0-9A-F]+;[^;]*;[LMNPS][a-z];")

set(ranges "")
set(count 0)
set(lo -1)
set(hi -2)
macro(flush_range)
  if(lo GREATER_EQUAL 0)
    math(EXPR lo_hex "${lo}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR hi_hex "${hi}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND ranges "    {${lo_hex}, ${hi_hex}},\n")
    math(EXPR count "${count} + 1")
  endif()
endmacro()
# U+0020, the one printable separator, comes first.
set(lo 32)
set(hi 32)
foreach(line IN LISTS lines)
  string(FIND "${line}" ";" semi)
  string(SUBSTRING "${line}" 0 ${semi} cp_hex)
  math(EXPR cp "0x${cp_hex}")
  math(EXPR next "${hi} + 1")
  if(cp EQUAL next)
    set(hi ${cp})
  elseif(line MATCHES "^[0-9A-F]+;<[^>]*, Last>;")
    # The end of a range whose first line came just before.
    set(hi ${cp})
  else()
    flush_range()
    set(lo ${cp})
    set(hi ${cp})
  endif()
endforeach()
flush_range()
set(printable_ranges "${ranges}")
set(printable_count ${count})

file(STRINGS ${props} space_lines REGEX "^[0-9A-F.]+ *; White_Space ")
set(ranges "")
set(count 0)
foreach(line IN LISTS space_lines)
  if(NOT line MATCHES "^([0-9A-F]+)(\\.\\.([0-9A-F]+))? *;")
    message(FATAL_ERROR "unicode_tables.cmake: cannot read ${line}")
  endif()
  set(first "${CMAKE_MATCH_1}")
  set(last "${CMAKE_MATCH_3}")
  if("${last}" STREQUAL "")
    set(last "${first}")
  endif()
  math(EXPR lo "0x${first}")
  math(EXPR hi "0x${last}")
  flush_range()
endforeach()
set(space_ranges "${ranges}")
set(space_count ${count})

file(STRINGS ${props} version LIMIT_COUNT 1 REGEX "^# PropList-")
string(REGEX REPLACE "^# PropList-(.*)\\.txt.*" "\\1" version "${version}")

file(CONFIGURE OUTPUT ${OUT} @ONLY CONTENT [=[
// Generated at build time by cmake/unicode_tables.cmake from the Unicode
// Character Database @version@ (UnicodeData.txt, PropList.txt). Do not edit.
#include "util/unicode_tables.hpp"

namespace pm::util::unicode {

const CodeRange kPrintable[] = {
@printable_ranges@};
const std::size_t kPrintableCount = @printable_count@;

const CodeRange kWhiteSpace[] = {
@space_ranges@};
const std::size_t kWhiteSpaceCount = @space_count@;

}  // namespace pm::util::unicode
]=])
