# The Debian package names a maintainer who can be reached. CMakeLists.txt includes this file to
# tell at configure time that packaging will need one; cpack reads it (CPACK_PROJECT_CONFIG_FILE)
# before it packs anything and refuses a placeholder rather than ship it.

# Sets result to TRUE unless maintainer reads "Name <address>" with a real host: empty, malformed
# and the "<root@localhost>" of earlier builds are placeholders.
function(rz_maintainer_is_placeholder maintainer result)
    set(${result} FALSE PARENT_SCOPE)
    if(NOT maintainer MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+>$"
        OR maintainer MATCHES "@(localhost|[^>]*\\.localdomain|example\\.(com|net|org))>$")
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()

# cpack reads this file outside any project (CMAKE_ROLE is not PROJECT there).
if(NOT CMAKE_ROLE STREQUAL "PROJECT" AND CPACK_GENERATOR STREQUAL "DEB")
    rz_maintainer_is_placeholder("${CPACK_DEBIAN_PACKAGE_MAINTAINER}" placeholder)
    if(placeholder)
        message(FATAL_ERROR "The package needs a maintainer, \"Name <address>\", not "
            "\"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\": configure with "
            "-DRZ_PACKAGE_MAINTAINER=\"Name <address>\"")
    endif()
endif()
