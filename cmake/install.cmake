# Installation layout for a system-wide install (the Debian package): the
# daemon, its section file, the default configuration, the manual page, the
# systemd unit, the logrotate snippet and the category-rating plug-in.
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

# The category-rating plug-in with its section file, in the plug-in
# directory; the stand-in rating and update libraries (with the rating
# library's companion files) where the plug-in looks for the vendor's, under
# the installation directory. Switch the stand-ins off where the vendor's
# own files are installed.
option(QR_INSTALL_GRADIX_STANDIN "Install the stand-in rating and update libraries" ON)
install(TARGETS gradix LIBRARY DESTINATION ${QR_MODULE_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/modules/gradix/section.xml DESTINATION ${QR_MODULE_DIR} RENAME gradix.xml)
if(QR_INSTALL_GRADIX_STANDIN)
  install(TARGETS gradix_webfiltering LIBRARY DESTINATION ${QR_INSTALL_DIR}/gradix
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(TRANSFORM QR_GRADIX_COMPANIONS PREPEND ${CMAKE_BINARY_DIR}/gradix-standin/ OUTPUT_VARIABLE companions)
  install(FILES ${companions} DESTINATION ${QR_INSTALL_DIR}/gradix)
  install(TARGETS gradix_updatesdk LIBRARY DESTINATION ${QR_INSTALL_DIR}/updatelibs
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
