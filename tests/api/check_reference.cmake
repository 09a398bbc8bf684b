# The API reference and the header cannot drift apart: every function the
# header exports has a "### NAME" heading in the reference and every such
# heading names an export; every code and codec macro appears in the
# reference.
#   cmake -DHEADER=... -DREFERENCE=... -P check_reference.cmake
file(STRINGS ${HEADER} header_lines)
file(READ ${REFERENCE} reference)
file(STRINGS ${REFERENCE} reference_lines)

set(exports "")
set(macros "")
foreach(line IN LISTS header_lines)
  if(line MATCHES "^KVXCLN_API .*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^#define (KVXCLN_(OK|ERR|E_[A-Z_]+|MSG_[A-Z_]+|RELAY_[A-Z_]+|CODEC_[A-Z0-9_]+)) ")
    list(APPEND macros "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(headings "")
foreach(line IN LISTS reference_lines)
  if(line MATCHES "^### ([A-Za-z_][A-Za-z0-9_]*)$")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^(KVXCLN_|SetKVX|InitKVX|KVXWrite)")
      list(APPEND headings "${name}")
    endif()
  endif()
endforeach()

list(LENGTH exports export_count)
if(export_count EQUAL 0)
  message(FATAL_ERROR "no exports found in ${HEADER}")
endif()
list(SORT exports)
list(SORT headings)
if(NOT exports STREQUAL headings)
  set(missing ${exports})
  list(REMOVE_ITEM missing ${headings})
  set(extra ${headings})
  list(REMOVE_ITEM extra ${exports})
  message(FATAL_ERROR "the reference's headings differ from the header's exports\n"
                      "  exports without a heading: ${missing}\n"
                      "  headings without an export: ${extra}")
endif()

set(undocumented "")
foreach(m IN LISTS macros)
  string(FIND "${reference}" "`${m}`" at)
  if(at EQUAL -1)
    list(APPEND undocumented ${m})
  endif()
endforeach()
if(undocumented)
  message(FATAL_ERROR "codes or codecs missing from the reference: ${undocumented}")
endif()
list(LENGTH macros macro_count)
message(STATUS "reference covers ${export_count} exports and ${macro_count} codes and codecs")
