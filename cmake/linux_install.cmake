# Installation on Linux and the Debian packages: the programs that were built, the udev rule that
# lets the user open the generator, the desktop entry and its icon, the tool's manual and
# completion. The rule takes effect under a /usr prefix, where udev looks.
install(FILES ${CMAKE_BINARY_DIR}/${ONDIX_UDEV_RULE} DESTINATION lib/udev/rules.d COMPONENT common)
set(components common ctl)
if(TARGET ondix1)
  install(TARGETS ondix1 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES packaging/ondix1.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
  install(FILES packaging/ondix1.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT program)
  list(APPEND components program)
endif()
install(TARGETS ondix1ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ctl)
install(FILES packaging/ondix1ctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ctl)
install(FILES packaging/ondix1ctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ondix1ctl COMPONENT ctl)
# The service is installed, not enabled: the package does not start a network server by itself.
install(FILES packaging/ondix1ctl-serve.service DESTINATION lib/systemd/system COMPONENT ctl)
if(TARGET ondix1-virtual)
  install(TARGETS ondix1-virtual RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT virtual)
  list(APPEND components virtual)
endif()

# Debian packages: the udev rule on its own, which both front ends need; the window; the tool,
# which needs no Qt and no X; and the virtual generator, the only one that needs umockdev.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondix1)
set(CPACK_PACKAGE_CONTACT "Ondix developers <dev@ondix.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMMON_PACKAGE_NAME ondix1-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_COMMON_DESCRIPTION "Access to the Ondix-1 DDS frequency generator for its programs
 The udev rule that lets the user logged in at the seat open an Ondix-1 generator on USB
 without root, for the ondix1 window and for ondix1ctl.")
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ondix1)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "Control program for the Ondix-1 DDS frequency generator
 Sets the output frequency of the Ondix-1 USB generator in a small window.")
# libusb is loaded at run time, so shlibdeps cannot see it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "ondix1-common (= ${PROJECT_VERSION}), libusb-1.0-0")
set(CPACK_DEBIAN_CTL_PACKAGE_NAME ondix1ctl)
set(CPACK_COMPONENT_CTL_DESCRIPTION "Command-line tool and SCPI server for the Ondix-1 DDS generator
 Lists, identifies, sets and sweeps Ondix-1 generators from a shell or a script, with exact
 decimal frequencies and JSON output, and serves one as a SCPI instrument on a TCP socket.")
set(CPACK_DEBIAN_CTL_PACKAGE_DEPENDS "ondix1-common (= ${PROJECT_VERSION}), libusb-1.0-0")
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_NAME ondix1-virtual)
set(CPACK_COMPONENT_VIRTUAL_DESCRIPTION "Virtual Ondix-1 generator on an emulated USB bus
 Runs the Ondix-1 programs against emulated generators, for trying them without hardware;
 it keeps a generator's registers in a state file between runs.")
# umockdev's preload library is loaded through the environment, not linked.
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_DEPENDS "umockdev")
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_RECOMMENDS "ondix1 (= ${PROJECT_VERSION}) | ondix1ctl (= ${PROJECT_VERSION})")
include(CPack)
