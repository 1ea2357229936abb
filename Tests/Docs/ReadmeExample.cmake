# The library example of README.md builds and runs as written: its C++ block is written to app.cpp
# and its shell block is run with REPO and BUILD filled in (and the sanitizer flags of the build
# added to the compiler line), in a folder of its own.
#
# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DWORK_DIR=... -DCXX=... -DSANITIZE=... -P ReadmeExample.cmake

file(READ "${SOURCE_DIR}/README.md" readme)

# The text between the first line "```LANGUAGE" and the next line "```".
function(fenced_block language out)
  string(FIND "${readme}" "\n```${language}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no ```${language} block")
  endif()
  string(LENGTH "\n```${language}\n" opening)
  math(EXPR start "${start} + ${opening}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the ```${language} block of README.md does not end")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}\n" PARENT_SCOPE)
endfunction()

fenced_block(cpp program)
fenced_block(sh commands)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/app.cpp" "${program}")

string(REPLACE "REPO" "${SOURCE_DIR}" commands "${commands}")
string(REPLACE "BUILD" "${BINARY_DIR}" commands "${commands}")
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE} ")
endif()
string(REGEX REPLACE "(^|\n)g\\+\\+ " "\\1${CXX} ${flags}" commands "${commands}")
file(WRITE "${WORK_DIR}/commands.sh" "set -e\n${commands}")

execute_process(COMMAND sh "${WORK_DIR}/commands.sh" WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the README's example failed (${result}):\n${commands}\n${output}${errors}")
endif()
if(NOT output MATCHES "^8 datasets\n$")
  message(FATAL_ERROR "the README's example printed \"${output}\", not \"8 datasets\" for Data/SampleCT\n${errors}")
endif()
