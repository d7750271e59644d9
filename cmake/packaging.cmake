# Installing and packaging: the program stripped (its debug information split off into a file
# of its own, installed under lib/debug where gdb looks for it), the desktop entry, the icon in
# the hicolor theme and the AppStream metainfo, all named by the application id. `cpack` makes
# a .deb of the program component whose dependencies dpkg-shlibdeps finds.
include(GNUInstallDirs)

set(QV_APP_ID com.qvrozaz.Rozaz)
set(QV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

if(TARGET qv-rozaz AND NOT QV_SANITIZE)
    find_program(QV_OBJCOPY NAMES objcopy ${CMAKE_OBJCOPY} REQUIRED)
    set(split ${CMAKE_BINARY_DIR}/desktop/split)
    add_custom_command(
        OUTPUT ${split}/qv-rozaz ${split}/qv-rozaz.debug
        COMMAND ${CMAKE_COMMAND} -E make_directory ${split}
        COMMAND ${QV_OBJCOPY} --only-keep-debug $<TARGET_FILE:qv-rozaz> ${split}/qv-rozaz.debug
        COMMAND ${QV_OBJCOPY} --strip-debug --strip-unneeded
                --add-gnu-debuglink=${split}/qv-rozaz.debug $<TARGET_FILE:qv-rozaz> ${split}/qv-rozaz
        DEPENDS qv-rozaz
        COMMENT "Splitting the debug information off the program")
    add_custom_target(qv-rozaz-split ALL DEPENDS ${split}/qv-rozaz ${split}/qv-rozaz.debug)

    install(PROGRAMS ${split}/qv-rozaz DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    # gdb finds it under its debug folder by the program's own path (/usr/lib/debug/usr/bin/...);
    # the prefix is the one given at install time.
    install(FILES ${split}/qv-rozaz.debug
            DESTINATION "${CMAKE_INSTALL_LIBDIR}/debug\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}"
            COMPONENT debug)
    install(FILES ${QV_PACKAGING_DIR}/${QV_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
    install(FILES ${QV_PACKAGING_DIR}/${QV_APP_ID}.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT program)
    install(FILES ${QV_PACKAGING_DIR}/${QV_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT program)
elseif(TARGET qv-rozaz)
    install(CODE "message(FATAL_ERROR \"install from the release build (make install): this one \
is built with the sanitizers\")")
endif()

# The package: the program component only; the debug file stays in the build folder (and
# `make install` installs it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qavo-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QV Rozaz")
set(CPACK_PACKAGE_CONTACT "QV Rozaz <support@qvrozaz.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of your company's cloud assistant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME qavo-desktop)
set(CPACK_DEBIAN_PROGRAM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program starts, loads or shows besides the libraries it links: libcurl is loaded
# once the program has started, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "bubblewrap, git, libcurl4, fonts-dejavu-core | fonts-noto-core, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils, libnotify-bin")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
