# Writes the build record: three "key=value" lines. A missing commit leaves the
# commit line out, which makes the program fall back on all three values.
execute_process(COMMAND ${GIT} rev-parse --short=7 HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
string(TOLOWER "${commit}" commit)
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "version=${VERSION}\n")
if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  string(APPEND text "commit=${commit}\n")
endif()
string(APPEND text "built_at=${built_at}\n")
file(WRITE ${OUT} "${text}")
