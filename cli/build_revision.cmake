# Writes OUTPUT, the source that holds the git revision of SOURCE_DIR ("" when
# SOURCE_DIR is not the top of a git checkout, or git is missing). Run with
# cmake -P at every build; OUTPUT is rewritten only when its text changes.
set(revision "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  # A source tree unpacked inside another checkout is not built from it.
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
      OUTPUT_VARIABLE revision RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(revision "")
    endif()
  endif()
endif()
set(text "// The git revision this build was made from (written by cli/build_revision.cmake).
namespace cli {
extern const char kBuildRevision[];
const char kBuildRevision[] = \"${revision}\";
}  // namespace cli
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
