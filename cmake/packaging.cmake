# Installation in the usual places and a Debian package built from it:
#   cmake --install build [--prefix /usr/local]
#   (cd build && cpack -G DEB)     # morvet_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS morvet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/morvet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME morvet)
set(CPACK_PACKAGE_VENDOR "morvet maintainers")
set(CPACK_PACKAGE_CONTACT "morvet maintainers <maintainers@users.noreply.c-seed-bfec5ddd.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Ulvara elevation tiles to PNG height-maps and back")
set(CPACK_PACKAGE_DESCRIPTION [[
morvet converts the binary elevation tiles of an Ulvara planet texture
tree (layers Elev and Elev_mod) into colour or 16-bit gray PNG height-maps
that image editors open, and converts edited height-maps back into tiles.
An unchanged image gives back its tile bit for bit.]])
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps reads the binary's own needs (libpng16-16, the C++ runtime),
# so the Depends line follows whatever the build machine linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
