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

# ondix_gtest_headers(GMOCK_TARGET): the target gtest_headers, GoogleTest's headers compiled once
# for every test that takes them with `target_precompile_headers(test REUSE_FROM gtest_headers)`:
# they take longer to read than most tests.
function(ondix_gtest_headers gmock)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/gtest_headers.cpp "")
  add_library(gtest_headers OBJECT ${CMAKE_CURRENT_BINARY_DIR}/gtest_headers.cpp)
  target_link_libraries(gtest_headers PRIVATE ${gmock})
  target_precompile_headers(gtest_headers PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()
