# Writes OUTPUT, a header defining DORVALE_COMMIT, the commit the sources in SOURCE_DIR are:
# in a git checkout, git's HEAD, with "-modified" when a tracked file differs from it; in an
# export of a commit (git archive), the commit that commit.txt was filled in with; else
# "unknown". Rewritten only when it changes, so that a build recompiles what names it then.
set(commit "")
# A checkout's own .git only: an export unpacked inside another checkout is not that one.
if(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD RESULT_VARIABLE failed
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    set(commit "")
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  file(STRINGS "${SOURCE_DIR}/cmake/commit.txt" commit LIMIT_COUNT 1)
  if(NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "unknown")
  endif()
endif()
set(text "// Written by cmake/commit.cmake.\n#define DORVALE_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
