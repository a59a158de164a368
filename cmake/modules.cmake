# ondix_module(TARGET FOLDER SOURCES...): a static library of one folder. Its include root holds
# that folder alone, under its own path, so `#include "FOLDER/file.h"` works for the target and
# for what links it, and for nothing else: a layer that includes one above it, or one it does
# not link, fails to compile.
function(ondix_module target folder)
  add_library(${target} STATIC ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
