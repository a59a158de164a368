# Installation on Linux and the Debian packages: the programs that were built, the udev rule that
# lets the user open the generator and the group it gives it to, the desktop entry and its icon,
# the manual pages, the completion, the service, and in each package its copyright and changelog.
# The rule takes effect under a /usr prefix, where udev looks.
set(deb_version ${PROJECT_VERSION}-1)
set(generated ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated}/man)

# Manual pages, compressed as Debian has them: gzip -n, so that a rebuild gives the same bytes.
function(ondix_gzip source target)
  add_custom_command(OUTPUT ${target} COMMAND gzip -9nc ${source} > ${target} DEPENDS ${source} VERBATIM)
endfunction()
set(manuals)
set(pages ondix1.1 ondix1ctl.1 ondix1-virtual.1)
if(TARGET ondix1-tango)
  list(APPEND pages ondix1-tango.1)
endif()
foreach(page ${pages})
  if(page STREQUAL "ondix1ctl.1")
    # Its synopsis and option lists from the program's own option table, as --help has them.
    configure_file(packaging/${page}.in ${generated}/man/${page}.template @ONLY)
    add_custom_command(OUTPUT ${generated}/man/${page}
                       COMMAND ondix1ctl --manual-page ${generated}/man/${page}.template > ${generated}/man/${page}
                       DEPENDS ondix1ctl ${generated}/man/${page}.template VERBATIM)
  else()
    configure_file(packaging/${page}.in ${generated}/man/${page} @ONLY)
  endif()
  ondix_gzip(${generated}/man/${page} ${generated}/man/${page}.gz)
  list(APPEND manuals ${generated}/man/${page}.gz)
endforeach()
# The SCPI reference from the command table itself.
add_custom_command(OUTPUT ${generated}/man/ondix1-scpi.7
                   COMMAND ondix1-scpi-reference man ${PROJECT_VERSION} > ${generated}/man/ondix1-scpi.7
                   DEPENDS ondix1-scpi-reference VERBATIM)
ondix_gzip(${generated}/man/ondix1-scpi.7 ${generated}/man/ondix1-scpi.7.gz)
list(APPEND manuals ${generated}/man/ondix1-scpi.7.gz)

# Each package's copyright (Debian's machine-readable format, with what it compiles in) and
# changelog.
set(debian ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)
set(packages ondix1-common ondix1ctl)
if(TARGET ondix1)
  list(APPEND packages ondix1)
endif()
if(TARGET ondix1-virtual)
  list(APPEND packages ondix1-virtual)
endif()
if(TARGET ondix1-tango)
  list(APPEND packages ondix1-tango)
endif()
set(package_docs)
foreach(package ${packages})
  file(READ ${debian}/copyright.head copyright)
  if(package MATCHES "^ondix1(ctl|-tango)$")
    file(READ ${debian}/copyright.third-party more)
    string(APPEND copyright "${more}")
  endif()
  file(READ ${debian}/copyright.licences more)
  string(APPEND copyright "${more}")
  if(package MATCHES "^ondix1(ctl|-tango)$")
    file(READ ${debian}/copyright.licences-third-party more)
    string(APPEND copyright "${more}")
  endif()
  file(MAKE_DIRECTORY ${generated}/${package})
  file(WRITE ${generated}/${package}/copyright "${copyright}")
  set(PACKAGE ${package})
  set(DEB_VERSION ${deb_version})
  configure_file(${debian}/changelog.in ${generated}/${package}/changelog.Debian @ONLY)
  ondix_gzip(${generated}/${package}/changelog.Debian ${generated}/${package}/changelog.Debian.gz)
  ondix_gzip(${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${generated}/${package}/changelog.gz)
  list(APPEND package_docs ${generated}/${package}/changelog.Debian.gz ${generated}/${package}/changelog.gz)
endforeach()
configure_file(${debian}/ondix1-common.postinst.in ${generated}/ondix1-common/postinst @ONLY)
file(COPY ${debian}/ondix1-common.postrm DESTINATION ${generated}/ondix1-common)
file(RENAME ${generated}/ondix1-common/ondix1-common.postrm ${generated}/ondix1-common/postrm)
file(COPY ${debian}/ondix1ctl.prerm ${debian}/ondix1ctl.postrm DESTINATION ${generated}/ondix1ctl)
file(RENAME ${generated}/ondix1ctl/ondix1ctl.prerm ${generated}/ondix1ctl/prerm)
file(RENAME ${generated}/ondix1ctl/ondix1ctl.postrm ${generated}/ondix1ctl/postrm)
file(WRITE ${generated}/ondix1ctl/conffiles "/etc/default/ondix1ctl-serve\n")
add_custom_target(ondix_packaging_files ALL DEPENDS ${manuals} ${package_docs})

function(ondix_package_docs component package)
  install(FILES ${generated}/${package}/copyright ${generated}/${package}/changelog.Debian.gz
                ${generated}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

set(man1 ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/${ONDIX_UDEV_RULE} DESTINATION lib/udev/rules.d COMPONENT common)
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME ondix1.conf COMPONENT common)
# The hardware the rule is for, as AppStream says it (lintian asks for it beside a udev rule).
string(TOUPPER "${ONDIX_USB_VENDOR}" ONDIX_USB_VENDOR_UPPER)
string(TOUPPER "${ONDIX_USB_PRODUCT}" ONDIX_USB_PRODUCT_UPPER)
configure_file(packaging/ondix1-common.metainfo.xml.in ${generated}/ondix1-common.metainfo.xml @ONLY)
install(FILES ${generated}/ondix1-common.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT common)
ondix_package_docs(common ondix1-common)
set(components common ctl)
if(TARGET ondix1)
  install(TARGETS ondix1 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES packaging/ondix1.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
  install(FILES packaging/ondix1.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT program)
  install(FILES ${generated}/man/ondix1.1.gz DESTINATION ${man1} COMPONENT program)
  ondix_package_docs(program ondix1)
  list(APPEND components program)
endif()
install(TARGETS ondix1ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ctl)
install(FILES ${generated}/man/ondix1ctl.1.gz DESTINATION ${man1} COMPONENT ctl)
install(FILES ${generated}/man/ondix1-scpi.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT ctl)
install(FILES packaging/ondix1ctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ondix1ctl COMPONENT ctl)
# The service is installed, not enabled: the package does not start a network server by itself.
install(FILES packaging/ondix1ctl-serve.service packaging/ondix1ctl-serve@.service DESTINATION lib/systemd/system
        COMPONENT ctl)
install(FILES packaging/ondix1ctl-serve.default DESTINATION /etc/default RENAME ondix1ctl-serve COMPONENT ctl)
ondix_package_docs(ctl ondix1ctl)
if(TARGET ondix1-virtual)
  install(TARGETS ondix1-virtual RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT virtual)
  install(FILES ${generated}/man/ondix1-virtual.1.gz DESTINATION ${man1} COMPONENT virtual)
  ondix_package_docs(virtual ondix1-virtual)
  list(APPEND components virtual)
endif()
if(TARGET ondix1-tango)
  install(TARGETS ondix1-tango RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tango)
  install(FILES ${generated}/man/ondix1-tango.1.gz DESTINATION ${man1} COMPONENT tango)
  install(FILES packaging/ondix1-tango@.service DESTINATION lib/systemd/system COMPONENT tango)
  ondix_package_docs(tango ondix1-tango)
  list(APPEND components tango)
endif()

# Installed straight into the system (not staged for a package, whose own scripts do this): the
# group the rule names, and udev told of the rule where udev runs. `xargs rm < install_manifest.txt`
# in the build tree takes it out again.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
      execute_process(COMMAND sh -c "systemd-sysusers /usr/lib/sysusers.d/ondix1.conf 2>/dev/null || getent group ondix1 >/dev/null || groupadd --system ondix1")
      execute_process(COMMAND sh -c "command -v udevadm >/dev/null && udevadm control --reload-rules" RESULT_VARIABLE udev)
      if(udev EQUAL 0)
        message(STATUS "The group ondix1 exists and udev has read the rule: plug the generator in again.")
      else()
        message(STATUS "The group ondix1 exists; udev does not run here (no udevadm), so the rule waits for a system that has it.")
      endif()
    else()
      message(STATUS "Not root: create the group ondix1 (systemd-sysusers /usr/lib/sysusers.d/ondix1.conf) and run udevadm control --reload-rules.")
    endif()
  endif()
]] COMPONENT common)

# Debian packages: the udev rule on its own, which both front ends need; the window; the tool,
# which needs no Qt and no X; and the virtual generator, the only one that needs umockdev.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondix1)
set(CPACK_PACKAGE_VENDOR "the Ondix developers")
set(CPACK_PACKAGE_CONTACT "Ondix developers <dev@ondix.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://ondix.example/ondix1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMMON_PACKAGE_NAME ondix1-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_COMMON_DESCRIPTION "access to the Ondix-1 DDS generator for its programs
The udev rule that lets the user logged in at the seat, and the system group
ondix1, open an Ondix-1 generator on USB without root, for the ondix1 window
and for ondix1ctl.")
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA ${generated}/ondix1-common/postinst ${generated}/ondix1-common/postrm)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ondix1)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "control window for the Ondix-1 DDS frequency generator
Identifies the Ondix-1 generator on USB, shows its clock and the frequency
stored in it, and sets the frequency typed in hertz.")
# libusb is loaded at run time, so shlibdeps cannot see it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "ondix1-common (= ${deb_version}), libusb-1.0-0")
set(CPACK_DEBIAN_CTL_PACKAGE_NAME ondix1ctl)
set(CPACK_COMPONENT_CTL_DESCRIPTION "command-line tool and SCPI server for the Ondix-1 DDS generator
Lists, identifies, sets and sweeps Ondix-1 generators from a shell or a
script, with exact decimal frequencies and JSON or CSV output, and serves one
as a SCPI instrument on a TCP socket, also as a systemd service.")
set(CPACK_DEBIAN_CTL_PACKAGE_DEPENDS "ondix1-common (= ${deb_version}), libusb-1.0-0")
# DNS-SD's client library is loaded at run time too, only when the server publishes.
set(CPACK_DEBIAN_CTL_PACKAGE_RECOMMENDS "libavahi-client3")
set(CPACK_DEBIAN_CTL_PACKAGE_CONTROL_EXTRA ${generated}/ondix1ctl/prerm ${generated}/ondix1ctl/postrm
    ${generated}/ondix1ctl/conffiles)
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_NAME ondix1-virtual)
set(CPACK_COMPONENT_VIRTUAL_DESCRIPTION "virtual Ondix-1 generator on an emulated USB bus
Runs the Ondix-1 programs against emulated generators, for trying them
without hardware; it keeps a generator's registers in a state file between
runs.")
# umockdev's preload library is loaded through the environment, not linked.
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_DEPENDS "umockdev")
set(CPACK_DEBIAN_TANGO_PACKAGE_NAME ondix1-tango)
set(CPACK_COMPONENT_TANGO_DESCRIPTION "Ondix-1 DDS generators as Tango devices
A Tango device server (class Ondix1Generator) that is also the SCPI
gateway of ondix1ctl serve: each generator a device with its frequency,
sweep and list, state and change events from every client.")
# Tango's libraries come through the shared-library dependencies.
set(CPACK_DEBIAN_TANGO_PACKAGE_DEPENDS "ondix1-common (= ${deb_version}), libusb-1.0-0")
set(CPACK_DEBIAN_VIRTUAL_PACKAGE_RECOMMENDS "ondix1 (= ${deb_version}) | ondix1ctl (= ${deb_version})")
include(CPack)
