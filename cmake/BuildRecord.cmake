# The build record tallywick/_version: version, commit and UTC build time.
# It is regenerated whenever the checked-out commit changes. Without git (or with
# TALLYWICK_BUILD_RECORD=OFF) no record is written and the program uses its fallbacks.
set(TALLYWICK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TALLYWICK_GENERATED_DIR}/tallywick)
set(TALLYWICK_VERSION_RECORD ${TALLYWICK_GENERATED_DIR}/tallywick/_version)

set(_record_deps "")
if(TALLYWICK_BUILD_RECORD)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _git_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
    if(_git_rc EQUAL 0 AND EXISTS "${_git_dir}/HEAD")
      set(_record_deps "${_git_dir}/HEAD")
      if(EXISTS "${_git_dir}/logs/HEAD")
        list(APPEND _record_deps "${_git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
endif()

if(_record_deps)
  set(TALLYWICK_HAVE_RECORD ON)
else()
  file(REMOVE ${TALLYWICK_VERSION_RECORD})
  set(TALLYWICK_HAVE_RECORD OFF)
endif()

# Adds the command writing the record; called where the record is used, since
# custom-command outputs are only visible within one directory.
function(tw_add_build_record_command)
  add_custom_command(OUTPUT ${TALLYWICK_VERSION_RECORD}
    COMMAND ${CMAKE_COMMAND} -DOUT=${TALLYWICK_VERSION_RECORD}
            -DVERSION=${PROJECT_VERSION} -DSRC=${CMAKE_SOURCE_DIR}
            -DGIT=${GIT_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildRecord.cmake
    DEPENDS ${_record_deps} ${CMAKE_SOURCE_DIR}/cmake/WriteBuildRecord.cmake
    COMMENT "Writing build record tallywick/_version")
endfunction()
