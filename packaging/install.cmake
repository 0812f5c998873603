# What `cmake --install` puts in place, and the .deb that CPack builds from it:
# the programs, their manual pages and the copyright file, nothing else.
# The package version is the project version, the one the usage banner prints.

include(GNUInstallDirs)

install(TARGETS dskport dskport-format dskport-check dskport-rescue RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/dskport.1 ${PROJECT_SOURCE_DIR}/docs/dskport-format.1
              ${PROJECT_SOURCE_DIR}/docs/dskport-check.1 ${PROJECT_SOURCE_DIR}/docs/dskport-rescue.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# dskport-mount where it is built (Linux, with libfuse3).
if(TARGET dskport-mount)
  install(TARGETS dskport-mount RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/dskport-mount.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# dskport-copy where it is built (with libzip; the Windows build without it).
if(TARGET dskport-copy)
  install(TARGETS dskport-copy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/dskport-copy.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dskport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read and write Sinclair QL floppy disks and disk images")
set(CPACK_PACKAGE_DESCRIPTION
    "dskport lists, extracts, writes and removes files on floppy disks of the\n"
    "Sinclair QL, on a real drive or on a raw disk image, reading the QL's own\n"
    "volume header, block map and directory. dskport-format writes an empty\n"
    "720K or 1.44 MB QL volume. dskport-check finds where the map, the header\n"
    "and the directory tree disagree and repairs what it can. dskport-mount\n"
    "makes a QL disk a folder of host files through FUSE. dskport-copy copies\n"
    "whole disks to and from host folders and zip files, QL headers kept.\n"
    "dskport-rescue copies a failing floppy to an image, what matters first,\n"
    "with a GNU ddrescue mapfile, and names the files that lost bytes.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "The dskport developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Programs linked statically (DSKPORT_STATIC, the default) depend on no
# library; dskport-mount is linked against libfuse3 and the C library, and is
# unmounted with fusermount3 (fuse3); dskport-copy is linked against the C
# library, and loads libzip when a run names a zip file, so that its package
# (DSKPORT_LIBZIP_PACKAGE, found with libzip in src/) is named here: no link
# shows it. dpkg-shlibdeps (Debian's dpkg-dev) works out the dependencies of
# what is linked dynamically, and CPack adds them to those named here.
set(dskport_named_depends)
if(TARGET dskport-mount)
  list(APPEND dskport_named_depends fuse3)
endif()
if(TARGET dskport-copy AND DSKPORT_LIBZIP_PACKAGE)
  list(APPEND dskport_named_depends "${DSKPORT_LIBZIP_PACKAGE}")
endif()
list(JOIN dskport_named_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
if(TARGET dskport-mount OR TARGET dskport-copy OR NOT DSKPORT_STATIC)
  find_program(DSKPORT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(DSKPORT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(dskport_depends ${dskport_named_depends})
    if(NOT DSKPORT_STATIC)
      list(APPEND dskport_depends libgcc-s1 libstdc++6)
    endif()
    if(TARGET dskport-mount)
      list(APPEND dskport_depends libfuse3-3)
    endif()
    list(APPEND dskport_depends libc6)
    list(SORT dskport_depends)
    list(JOIN dskport_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  endif()
endif()
include(CPack)
