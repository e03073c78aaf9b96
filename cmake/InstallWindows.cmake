# The Windows programs' folder and its two packages (make windows):
#
#   rateboard-<version>-win64.zip        the folder below, to unpack anywhere
#   rateboard-<version>-win64-setup.exe  an installer of the same folder into Program Files,
#                                        with Start menu shortcuts and an uninstaller
#
# rateedit1.exe .. rateedit4.exe, boardcmd.exe   the programs (static: no DLL of their own)
# LICENSE.txt, README.md, docs/                   the licence and the documentation
# examples/                                       kursy.txt and kursy.dat to start from
if(NOT RB_WINDOWS_PROGRAMS)
  add_custom_target(windows_package
    COMMAND ${CMAKE_COMMAND} -E echo "The programs do not build for Windows yet: no package made")
  return()
endif()
install(TARGETS ${RB_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg"
        PATTERN "libraries.svg" EXCLUDE)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/ DESTINATION examples)

set(rb_win_name rateboard-${PROJECT_VERSION}-win64)
set(rb_win_stage ${CMAKE_BINARY_DIR}/package/${rb_win_name})
set(rb_win_zip ${CMAKE_BINARY_DIR}/${rb_win_name}.zip)
set(rb_win_setup ${CMAKE_BINARY_DIR}/${rb_win_name}-setup.exe)
find_program(RB_MAKENSIS makensis)

# `cmake --build build-windows --target windows_package`: the folder staged by the install
# rules, zipped, and the installer made from the same folder.
set(rb_win_package_commands
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${rb_win_stage} --strip
  COMMAND ${CMAKE_COMMAND} -E rm -f ${rb_win_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${rb_win_zip} --format=zip ${rb_win_name})
if(RB_MAKENSIS)
  list(APPEND rb_win_package_commands
    COMMAND ${RB_MAKENSIS} -V2 -NOCD -DVERSION=${PROJECT_VERSION} -DSTAGE=${rb_win_stage}
            -DOUTFILE=${rb_win_setup} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/rateboard.nsi)
else()
  message(STATUS "makensis not found: the installer is not made (scripts/install-deps.sh windows installs nsis)")
endif()
add_custom_target(windows_package ${rb_win_package_commands}
  DEPENDS ${RB_WINDOWS_PROGRAMS}
  COMMENT "Packing ${rb_win_name}.zip and ${rb_win_name}-setup.exe"
  VERBATIM)
