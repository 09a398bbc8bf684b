# Reads a DLL's VERSIONINFO resource back (windres decompiles it) and checks
# it against the project version and the DLL's file name.
#   cmake -DWINDRES=... -DDLL=... -DVERSION=1.2.3 -DPRODUCT=... -P check_versioninfo.cmake
execute_process(COMMAND ${WINDRES} -i ${DLL} -O rc OUTPUT_VARIABLE rc RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} could not read the resources of ${DLL}")
endif()
if(NOT rc MATCHES "VERSIONINFO")
  message(FATAL_ERROR "${DLL} has no VERSIONINFO resource")
endif()

# Numeric versions: four parts, missing ones 0.
string(REPLACE "." ";" parts "${VERSION}")
list(LENGTH parts n)
while(n LESS 4)
  list(APPEND parts 0)
  math(EXPR n "${n} + 1")
endwhile()
string(REPLACE ";" ", " numeric "${parts}")
get_filename_component(file_name ${DLL} NAME)

set(expected
  "FILEVERSION ${numeric}\n"
  "PRODUCTVERSION ${numeric}\n"
  "VALUE \"FileVersion\", \"${VERSION}\""
  "VALUE \"ProductVersion\", \"${VERSION}\""
  "VALUE \"ProductName\", \"${PRODUCT}\""
  "VALUE \"OriginalFilename\", \"${file_name}\"")
foreach(line IN LISTS expected)
  string(FIND "${rc}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${file_name}: the version information lacks ${line}\n${rc}")
  endif()
endforeach()
foreach(key FileDescription CompanyName)
  if(NOT rc MATCHES "VALUE \"${key}\", \"[^\"]+\"")
    message(FATAL_ERROR "${file_name}: no ${key} in the version information\n${rc}")
  endif()
endforeach()
message(STATUS "${file_name}: version information ${VERSION}")
