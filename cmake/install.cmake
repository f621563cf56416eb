# Installation layout for a system-wide install (the Debian package): the
# daemon, its section file, the default configuration, the manual page, the
# systemd unit and the logrotate snippet.
include(GNUInstallDirs)

set(QR_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

# quillrook(8) from the help text and the README's option, signal and log sections.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  set(QR_MANPAGE ${CMAKE_BINARY_DIR}/quillrook.8)
  add_custom_command(OUTPUT ${QR_MANPAGE}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-man $<TARGET_FILE:quillrook>
            ${CMAKE_SOURCE_DIR}/README.md ${QR_MANPAGE}
    DEPENDS quillrook ${CMAKE_SOURCE_DIR}/scripts/gen-man ${CMAKE_SOURCE_DIR}/README.md
    COMMENT "Writing the manual page quillrook(8)")
  add_custom_target(manpage ALL DEPENDS ${QR_MANPAGE})
  install(FILES ${QR_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

install(TARGETS quillrook RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/section.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/quillrook)
install(FILES ${CMAKE_SOURCE_DIR}/data/config.xml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillrook)
install(FILES ${CMAKE_SOURCE_DIR}/dist/quillrook.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME quillrook)
install(FILES ${CMAKE_SOURCE_DIR}/dist/quillrook.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
        RENAME quillrook)
install(FILES ${CMAKE_SOURCE_DIR}/dist/quillrook.service DESTINATION ${QR_SYSTEMD_UNIT_DIR})
