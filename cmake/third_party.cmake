# The header-only libraries the tool and its server build on (CLI11, nlohmann-json, Asio) and
# libusb's header, as targets. On Linux from their Debian packages; for Windows the same headers,
# each on an include path of its own, so that no other header of the build machine comes along.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB_HEADERS REQUIRED IMPORTED_TARGET libusb-1.0)
  add_library(ondix_libusb_header INTERFACE)
  target_include_directories(ondix_libusb_header SYSTEM INTERFACE ${LIBUSB_HEADERS_INCLUDE_DIRS})
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
  add_library(ondix_json INTERFACE)
  target_link_libraries(ondix_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(ondix_cli11 INTERFACE)
  target_link_libraries(ondix_cli11 INTERFACE CLI11::CLI11)
  add_library(ondix_asio INTERFACE)
  # Boost's own package file: CMake 3.30 and later have no FindBoost of their own.
  find_package(Boost 1.74 REQUIRED CONFIG)  # for Beast, which is header-only
  add_library(ondix_beast INTERFACE)
  target_link_libraries(ondix_beast INTERFACE Boost::headers ondix_asio)
  find_package(Threads REQUIRED)
  target_link_libraries(ondix_asio INTERFACE Threads::Threads)
else()
  set(ONDIX_HOST_INCLUDE /usr/include CACHE PATH "where the build machine keeps the third-party headers")
  set(headers ${CMAKE_BINARY_DIR}/third-party-headers)
  function(ondix_headers target)
    file(MAKE_DIRECTORY ${headers}/${target})
    foreach(entry ${ARGN})
      get_filename_component(name ${entry} NAME)
      if(NOT EXISTS ${ONDIX_HOST_INCLUDE}/${entry})
        message(FATAL_ERROR "${ONDIX_HOST_INCLUDE}/${entry} is missing: install the Debian package")
      endif()
      file(CREATE_LINK ${ONDIX_HOST_INCLUDE}/${entry} ${headers}/${target}/${name} SYMBOLIC)
    endforeach()
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${headers}/${target})
  endfunction()
  ondix_headers(ondix_libusb_header libusb-1.0/libusb.h)
  ondix_headers(ondix_json nlohmann)
  ondix_headers(ondix_cli11 CLI)
  ondix_headers(ondix_asio asio asio.hpp)
  ondix_headers(ondix_beast boost)
  target_link_libraries(ondix_beast INTERFACE ondix_asio)
  target_link_libraries(ondix_asio INTERFACE ws2_32 mswsock)
endif()
# Asio decides on aligned_alloc by what headers came before its own, so two files could disagree
# on how its handlers are freed; one way for all.
target_compile_definitions(ondix_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  # Asio's select reactor, not its completion-port backend: under Wine the latter corrupted the
  # heap after an io_context was destroyed (about one test run in three made a dozen instruments
  # in turn), and the select one never did. A bench gateway serves tens of sockets, where select
  # costs nothing measurable, and Asio sizes its sets itself, past FD_SETSIZE.
  target_compile_definitions(ondix_asio INTERFACE ASIO_DISABLE_IOCP)
endif()
