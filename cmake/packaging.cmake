# Installation in the usual places and a Debian package built from it:
#   cmake --install build [--prefix /usr/local]
#   (cd build && cpack -G DEB)     # morvet_<version>-<revision>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS morvet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Compressed as Debian wants it (man reads it either way); -n leaves out the
# name and time, so the same page gives the same bytes.
find_program(MORVET_GZIP gzip REQUIRED)
function(morvet_gzip source output)
  get_filename_component(name ${output} NAME_WLE)
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${folder}/${name}
    COMMAND ${MORVET_GZIP} -9nf ${folder}/${name}
    DEPENDS ${source} VERBATIM)
endfunction()

set(man_page ${PROJECT_BINARY_DIR}/share/morvet.1.gz)
set(debian_changelog ${PROJECT_BINARY_DIR}/share/changelog.Debian.gz)
morvet_gzip(${PROJECT_SOURCE_DIR}/docs/morvet.1 ${man_page})
morvet_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${debian_changelog})
add_custom_target(morvet_compressed_docs ALL DEPENDS ${man_page} ${debian_changelog})

install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion the first time it
# is asked for, under every folder of XDG_DATA_DIRS (/usr/local/share too).
install(FILES ${PROJECT_SOURCE_DIR}/completion/morvet DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The copyright, the package's changelog and what lintian should not flag go
# into the package only: an install into /usr/local is no package and has no
# package history.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${debian_changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvet COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides RENAME morvet
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)

# The package's version is the project's with the revision of the newest
# entry of cmake/debian/changelog; tools/package-check.sh fails when the two
# disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^morvet \\(([^)]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: first line '${changelog_head}' names no version-revision")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "cmake/debian/changelog starts at ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: "
                  "add an entry before building a package")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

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
# The package is the plain install and the files kept out of it.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};morvet;ALL;/" "${PROJECT_BINARY_DIR};morvet;debian;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps reads the binary's own needs (libpng16-16, the C++ runtime),
# so the Depends line follows whatever the build machine linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
