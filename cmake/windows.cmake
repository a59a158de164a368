# The Windows build: the Win32 window over the same sequences, ondix1ctl.exe, their tests under
# Wine with a stand-in libusb-1.0.dll, and a ZIP to hand to a Windows user.
enable_language(RC)
string(REPLACE "." "," version_commas "${PROJECT_VERSION},0")

file(WRITE ${CMAKE_BINARY_DIR}/version.rc.h
  "#define ONDIX_VERSION_COMMAS ${version_commas}\n#define ONDIX_VERSION_TEXT \"${PROJECT_VERSION}\"\n")
if(ONDIX_WINDOW)
  ondix_module(ondix_window_win32 app/win32 app/win32/Unit1_win32.cpp)
  target_link_libraries(ondix_window_win32 PUBLIC ondix_form comctl32)
  add_executable(ondix1 WIN32 app/win32/ondix1_main.cpp app/win32/Unit1.rc)
  target_link_libraries(ondix1 PRIVATE ondix_window_win32 ondix_link)
  # The resource compiler finds resource.h and the version beside the script and in the build.
  target_include_directories(ondix1 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/win32 ${CMAKE_BINARY_DIR})
  target_link_options(ondix1 PRIVATE -municode)
endif()

# Tests, under Wine through CTest, with a Wine prefix of their own in the build tree.
if(ONDIX_TESTS)
  add_subdirectory(tests/win)
endif()

install(TARGETS ondix1ctl RUNTIME DESTINATION .)
if(TARGET ondix1)
  install(TARGETS ondix1 RUNTIME DESTINATION .)
endif()
install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)
# The licences of what the programs carry inside them.
set(licences
  "CLI11=/usr/share/doc/libcli11-dev/copyright"
  "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
  "Asio=/usr/share/doc/libasio-dev/copyright"
  "GCC-runtime=/usr/share/doc/gcc-mingw-w64-base/copyright"
  "MinGW-w64=/usr/share/doc/mingw-w64-common/copyright")
foreach(entry ${licences})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 file)
  if(EXISTS ${file})
    install(FILES ${file} DESTINATION licences RENAME ${name}.txt)
  endif()
endforeach()
install(FILES packaging/COPYRIGHT DESTINATION licences RENAME Ondix-1.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ondix1)
set(CPACK_PACKAGE_FILE_NAME ondix1-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
