# The Debian package: `cpack -G DEB` in a build directory (the `package`
# preset) makes platterhunt_<version>_<arch>.deb with the program, its
# compressed manual page, the copyright file and the changelog.
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/platterhunt)

# Manual pages and documentation are installed compressed with gzip -9n (no
# name, no time stamp), as Debian wants them.
function(gzip_file source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
gzip_file(${CMAKE_CURRENT_SOURCE_DIR}/platterhunt.1 ${CMAKE_CURRENT_BINARY_DIR}/platterhunt.1.gz)
gzip_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
          ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_target(compressed_docs ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/platterhunt.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/platterhunt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${PACKAGE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME platterhunt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Platterhunt developers <developers@platterhunt.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search the raw surface of a disk for text or boot records")
set(CPACK_PACKAGE_DESCRIPTION
    "Platterhunt reads a physical disk (or a disk image) track by track, below
every partition table and file system, and looks for a text string (ASCII
letters in either case) or for the boot-record signature 0x55 0xAA at the
end of each sector.  Every find is reported as a cylinder:head:sector
location, and the sector of each text find can be saved to a file.
.
It serves to find lost data and lost partitions on damaged disks: it stops
exactly at the first unreadable track, reads block devices around the page
cache, and gives up root once the disk is open.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Sleuth Kit's library is loaded at run time, not linked (so the
# dependencies read from the binary miss it): its package, named after its
# shared object as Debian names library packages (libtsk.so.19: libtsk19).
string(REGEX REPLACE "^lib(.+)\\.so\\.([0-9]+)$" "lib\\1\\2" TSK_PACKAGE ${LIBTSK_SONAME})
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${TSK_PACKAGE})
# libnbd too is loaded at run time, when a virtual-machine image is opened.
if(LIBNBD_SONAME)
  string(REGEX REPLACE "^lib(.+)\\.so\\.([0-9]+)$" "lib\\1\\2" NBD_PACKAGE ${LIBNBD_SONAME})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TSK_PACKAGE}, ${NBD_PACKAGE}")
endif()
# Virtual-machine images are read through qemu-nbd; without it they are
# refused as not supported.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qemu-utils)
# qemu-storage-daemon serves their bytes faster where it is installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS qemu-system-common)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
