# Fails when two folders of src/ include each other, naming both and one include each way.
# Run as: cmake -DSOURCE_DIR=<src> -P include_layers.cmake
# A folder is a file's directory below src/ (proxy, transport/socket, ...); an include
# "a/b/c.h" points at folder "a/b" when that folder exists under src/.
cmake_minimum_required(VERSION 3.22)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "include_layers: SOURCE_DIR not set")
endif()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# Folder pairs still known to include each other, as "a|b" with a before b alphabetically.
# Each entry is a loop waiting to be cut; none may be added.
set(pending_loops "")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(edges "")
foreach(source IN LISTS sources)
  get_filename_component(from ${source} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    get_filename_component(to "${included}" DIRECTORY)
    if(to STREQUAL "" OR to STREQUAL from OR NOT IS_DIRECTORY ${SOURCE_DIR}/${to})
      continue()
    endif()
    set(edge "${from}>${to}")
    if(NOT edge IN_LIST edges)
      list(APPEND edges "${edge}")
      string(REPLACE "/" "_" key "${from}>${to}")
      set("example_${key}" "${source} includes \"${included}\"")
    endif()
  endforeach()
endforeach()

set(loops "")
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" ends "${edge}")
  list(GET ends 0 from)
  list(GET ends 1 to)
  if(from STRLESS to AND "${to}>${from}" IN_LIST edges)
    if("${from}|${to}" IN_LIST pending_loops)
      continue()
    endif()
    string(REPLACE "/" "_" there "${from}>${to}")
    string(REPLACE "/" "_" back "${to}>${from}")
    list(APPEND loops "${from} <-> ${to}: ${example_${there}}, and ${example_${back}}")
  endif()
endforeach()

if(loops)
  list(JOIN loops "\n  " text)
  message(FATAL_ERROR "folders of src/ that include each other:\n  ${text}")
endif()
list(LENGTH edges count)
message(STATUS "include_layers: ${count} folder includes, no loop")
