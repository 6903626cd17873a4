# Writes the manual page of one program, OUTPUT (section 1, roff) and
# COMPRESSED (OUTPUT gzip-compressed, as an installation holds it), from the
# program's --help and --version with help2man. Run with cmake -P:
#   PROGRAM      the built executable; NAME its name
#   INCLUDES     ,-separated help2man include files (sections --help lacks)
# A program whose --help lists commands under "Commands:" (fwsim) gets the
# --help of each command in the page's COMMANDS section.
#   SEE_ALSO     ,-separated names of the other programs
#   HELP2MAN, GZIP, SOURCE  the tools, and the page's source line
string(REPLACE "," ";" includes "${INCLUDES}")
string(REPLACE "," ";" see_also "${SEE_ALSO}")

# Plain text shown as it is, for roff: backslashes and leading dots escaped.
function(roff_verbatim text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME} --help failed (${status})")
endif()
set(commands)
set(in_commands OFF)
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
  if(line STREQUAL "Commands:")
    set(in_commands ON)
  elseif(line STREQUAL "")
    set(in_commands OFF)
  elseif(in_commands AND line MATCHES "^  ([a-z][a-z0-9-]*)  ")
    list(APPEND commands ${CMAKE_MATCH_1})
  endif()
endforeach()

set(extra "${OUTPUT}.h2m")
set(text "")
if(commands)
  string(APPEND text "[COMMANDS]\n")
  foreach(command IN LISTS commands)
    execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${NAME} ${command} --help failed (${status})")
    endif()
    roff_verbatim("${help}" help)
    string(APPEND text ".SS \"${NAME} ${command}\"\n.nf\n${help}.fi\n")
  endforeach()
endif()
if(see_also)
  string(APPEND text "[SEE ALSO]\n")
  set(separator "")
  foreach(other IN LISTS see_also)
    string(APPEND text "${separator}.BR ${other} (1)")
    set(separator ",\n")
  endforeach()
  string(APPEND text "\n")
endif()
file(WRITE ${extra} "${text}")

set(include_args)
foreach(include IN LISTS includes)
  list(APPEND include_args --include=${include})
endforeach()
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --source=${SOURCE} ${include_args} --include=${extra}
          --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${NAME} (${status})")
endif()
execute_process(COMMAND ${GZIP} -9n -c ${OUTPUT} OUTPUT_FILE ${COMPRESSED} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
