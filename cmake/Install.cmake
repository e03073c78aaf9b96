# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local      (or: make install PREFIX=/usr/local)
#   cd build && cpack -G DEB                        (or: make package)
#
# bin/            rateedit1 .. rateedit4, boardcmd, boardsim, boardagent
# share/man/man1/ rateedit.1.gz (rateedit1..4.1.gz link to it), boardcmd.1.gz, boardsim.1.gz
# share/doc/rateboard/  the user documentation, examples/ beneath it, copyright and
#                       changelog.Debian.gz
# share/bash-completion/completions/boardcmd
# lib/systemd/system/boardagent@.service      the board agent, one per port (not enabled)
# lib/systemd/system/rateboard-kiosk.service  the editor on tty1 at boot (not enabled)
# libexec/rateboard/kiosk-console             the console's set-up for it

# The programs.
install(TARGETS ${RATEBOARD_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed at build time the way Debian ships them (-n: no name or time
# stamp in the .gz, so the package is reproducible).
find_program(RATEBOARD_GZIP gzip REQUIRED)
set(man_sources rateedit boardcmd boardsim boardagent)
set(man_out ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(page IN LISTS man_sources)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1)
  add_custom_command(
    OUTPUT ${man_out}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_out}
    COMMAND ${RATEBOARD_GZIP} -9n -c ${src} > ${man_out}/${page}.1.gz
    DEPENDS ${src}
    COMMENT "Compressing manual page ${page}(1)"
    VERBATIM)
  list(APPEND man_pages ${man_out}/${page}.1.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# rateedit1(1) .. rateedit4(1) are the one page of rateedit(1): symbolic links, as Debian
# links alternative names of one manual page.
file(MAKE_DIRECTORY ${man_out})
foreach(n 1 2 3 4)
  file(CREATE_LINK rateedit.1.gz ${man_out}/rateedit${n}.1.gz SYMBOLIC)
  install(FILES ${man_out}/rateedit${n}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The user's documentation and the example files.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.txt" PATTERN "*.png" PATTERN "*.svg"
        PATTERN "libraries.svg" EXCLUDE)  # the library graph is for those who build it
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Licence and package metadata: the MIT licence as Debian's copyright file, and the
# Debian changelog, both in the documentation folder. The maintainer is set here once; the
# package's Maintainer field, the copyright file and the changelog take it from here.
set(RATEBOARD_MAINTAINER "rateboard maintainers <rateboard-maintainers@users.noreply.github.com>"
    CACHE STRING "Name and address of the package's maintainer")
set(RATEBOARD_DEB_RELEASE 1)
set(RATEBOARD_DEB_VERSION ${PROJECT_VERSION}-${RATEBOARD_DEB_RELEASE})
set(meta_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright.in ${meta_out}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${meta_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${meta_out}/changelog.Debian.gz
  COMMAND ${RATEBOARD_GZIP} -9n -c ${meta_out}/changelog > ${meta_out}/changelog.Debian.gz
  DEPENDS ${meta_out}/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(package_metadata ALL DEPENDS ${meta_out}/changelog.Debian.gz)
install(FILES ${meta_out}/copyright ${meta_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME rateboard)

# The board agent's service, one per port (boardagent@0 .. @3), installed but not enabled;
# the package's postinst makes its system user.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/boardagent@.service
        DESTINATION lib/systemd/system)

# Shell completion for boardcmd's ports and command numbers, where bash-completion looks.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/boardcmd.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME boardcmd)

# The folder of the serial servers' lock files (/run/lock/rateboard, group dialout, 2770),
# made at boot by systemd-tmpfiles and at installation by the postinst.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rateboard.tmpfiles
        DESTINATION lib/tmpfiles.d RENAME rateboard.conf)

# The kiosk: the editor on tty1 at boot instead of a login prompt (docs/KIOSK.md). The unit
# names the programs by their packaged paths under /usr; the package ships it disabled.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/kiosk/rateboard-kiosk.service
        DESTINATION lib/systemd/system)
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/kiosk/kiosk-console
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rateboard)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rateboard)
set(CPACK_PACKAGE_VENDOR "rateboard developers")
set(CPACK_PACKAGE_CONTACT "${RATEBOARD_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drive a currency exchange-rate LED board over RS-232")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "rateboard runs a currency exchange-rate LED display board from a PC over a\n"
  "one-way RS-232 line (1200 baud, 8N1). It contains the full-screen rate editor\n"
  "for the exchange-office operator (rateedit1 to rateedit4, one per serial port),\n"
  "the command-line board command tool for installers (boardcmd), and a board\n"
  "simulator (boardsim) that plays the board on a pseudo-terminal or a second\n"
  "serial port for training and testing; and boardagent, which drives a\n"
  "branch's board from a chain's MQTT broker.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RATEBOARD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RATEBOARD_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out the library packages the programs link (libncursesw6, libtinfo6,
# libstdc++6, libc6) and declares them as Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst makes the board agent's system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
# Suggested: tmux for the simulator's view; mosquitto-clients to look at a chain's broker;
# the kiosk's console font: kbd's setfont and console-setup-linux's Lat2-Terminus16, without
# the full console-setup, which reconfigures the machine's console when installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tmux, mosquitto-clients, kbd, console-setup-linux")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
include(CPack)
