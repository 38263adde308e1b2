# embed_files(<out.cpp> <function name> <base dir> <files...>)
# Generates a C++ source with a function returning a map from the files' paths
# (relative to base dir) to their bytes, so one executable carries its templates.
function(embed_files out func base)
  set(files ${ARGN})
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${func} -DBASE=${base}
            "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFilesScript.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedFilesScript.cmake
    COMMENT "Embedding ${func}" VERBATIM)
endfunction()

# embed_files_header(<out.h> <include name> <function names...>)
# Declares the functions embed_files generates, for every file that uses them.
function(embed_files_header out)
  set(decls "")
  foreach(func IN LISTS ARGN)
    string(APPEND decls "const std::map<std::string, std::string>& ${func}();\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated at build time; do not edit.
// The files compiled into the binary, by their path relative to their folder.
#pragma once
#include <map>
#include <string>

namespace tallywick::resources {
${decls}}  // namespace tallywick::resources
" @ONLY)
endfunction()
