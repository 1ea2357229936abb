# Warnings for our own targets (third-party headers come in as SYSTEM includes).
add_library(tessaron_warnings INTERFACE)
target_compile_options(tessaron_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers)

if(TESSARON_SANITIZE)
  add_compile_options(-fsanitize=${TESSARON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${TESSARON_SANITIZE})
endif()

# tessaron_target(NAME): the common settings of every first-party target.
function(tessaron_target name)
  target_link_libraries(${name} PRIVATE tessaron_warnings)
endfunction()
