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
