# Run by cpack on the staged tree of the package: writes usr/share/doc/<package>/changelog.Debian.gz
# with the package's own name, version and maintainer, as cpack sees them (so a cpack -D override
# reaches the changelog too). The date follows SOURCE_DATE_EPOCH when it is set, and gzip -n
# keeps no name or time of its own, so the same sources give the same file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(RZ_DEB_PACKAGE "${CPACK_DEBIAN_PACKAGE_NAME}")
set(RZ_DEB_UPSTREAM_VERSION "${CPACK_DEBIAN_PACKAGE_VERSION}")
set(RZ_DEB_VERSION "${CPACK_DEBIAN_PACKAGE_VERSION}")
if(CPACK_DEBIAN_PACKAGE_RELEASE)
    string(APPEND RZ_DEB_VERSION "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
set(RZ_DEB_MAINTAINER "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
string(TIMESTAMP RZ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${RZ_DEB_PACKAGE}")
set(text "${CPACK_TEMPORARY_DIRECTORY}.changelog")
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${text}" @ONLY)
file(MAKE_DIRECTORY "${doc}")
execute_process(COMMAND gzip -9n -c "${text}" OUTPUT_FILE "${doc}/changelog.Debian.gz"
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip could not compress ${text}")
endif()
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
