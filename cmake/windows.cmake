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

# The text files as Windows' own editors read them best: CRLF line ends and a UTF-8 byte-order
# mark (older Notepad takes UTF-8 without one for the ANSI code page).
set(texts ${CMAKE_BINARY_DIR}/windows-texts)
file(MAKE_DIRECTORY ${texts}/licences)
string(ASCII 239 187 191 bom)
function(ondix_windows_text source target)
  if(EXISTS ${source})  # made now: CPack wants the licence before the build
    file(READ ${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${target} "${bom}${text}")
  else()  # made by the build
    add_custom_command(OUTPUT ${target}
                       COMMAND sh -c "printf '\\357\\273\\277' > \"$1\" && sed 's/\\r*$/\\r/' \"$0\" >> \"$1\"" ${source} ${target}
                       DEPENDS ${source} VERBATIM)
  endif()
endfunction()
# The SCPI reference from the command table, written by the Windows build of its writer.
set(wine_for_build ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    WINEDLLOVERRIDES=winemenubuilder.exe=d wine)
add_custom_command(OUTPUT ${texts}/scpi-reference.raw
                   COMMAND ${wine_for_build} $<TARGET_FILE:ondix1-scpi-reference> text ${PROJECT_VERSION} > ${texts}/scpi-reference.raw
                   DEPENDS ondix1-scpi-reference VERBATIM)
set(windows_texts
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/README-windows.txt=README.txt"
  "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE=LICENSE.txt"
  "${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md=CHANGELOG.txt"
  "${texts}/scpi-reference.raw=SCPI-reference.txt")
# The licences of what the programs carry inside them.
foreach(entry
    "/usr/share/doc/libcli11-dev/copyright=licences/CLI11.txt"
    "/usr/share/doc/nlohmann-json3-dev/copyright=licences/nlohmann-json.txt"
    "/usr/share/doc/libasio-dev/copyright=licences/Asio.txt"
    "/usr/share/doc/libboost1.74-dev/copyright=licences/Boost.txt"
    "/usr/share/doc/gcc-mingw-w64-base/copyright=licences/GCC-runtime.txt"
    "/usr/share/doc/mingw-w64-common/copyright=licences/MinGW-w64.txt"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/COPYRIGHT=licences/Ondix-1.txt")
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 file)
  if(EXISTS ${file} OR file MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND windows_texts ${entry})
  endif()
endforeach()
set(text_files)
foreach(entry ${windows_texts})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 source)
  list(GET pair 1 name)
  ondix_windows_text(${source} ${texts}/${name})
  if(NOT EXISTS ${source})
    list(APPEND text_files ${texts}/${name})
  endif()
  get_filename_component(folder ${name} DIRECTORY)
  install(FILES ${texts}/${name} DESTINATION ./${folder})
endforeach()
add_custom_target(ondix_windows_texts ALL DEPENDS ${text_files})

# The ZIP, and an installer beside it: into Program Files, a Start-menu entry for the window and
# one for the SCPI reference, the licence to accept, an uninstaller.
set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PACKAGE_NAME ondix1)
set(CPACK_PACKAGE_VENDOR "the Ondix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control program for the Ondix-1 DDS frequency generator")
set(CPACK_PACKAGE_FILE_NAME ondix1-${PROJECT_VERSION}-windows-x64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Ondix-1")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Ondix-1")
set(CPACK_RESOURCE_FILE_LICENSE ${texts}/LICENSE.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_EXECUTABLES ondix1 "Ondix-1")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "Ondix-1")
set(CPACK_NSIS_PACKAGE_NAME "Ondix-1")
set(CPACK_NSIS_MENU_LINKS "SCPI-reference.txt" "Ondix-1 SCPI reference" "README.txt" "Ondix-1 read me")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit installer for 64-bit programs (and for a Wine without its 32-bit half).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_URL_INFO_ABOUT "https://ondix.example")
include(CPack)
