# The Debian package for procsched's callers, made with `cpack -G DEB` in a
# build tree: the install component "schedinfo" (library, object, header,
# pkg-config and CMake files, manual page, emulator) under /usr.
#
# The library has no SONAME, so there is no versioned run-time name to split
# off into a package of its own: it is one development package, whose files a
# program built against it also needs to run.

set(SCHEDINFO_PACKAGE_MAINTAINER "schedinfo authors <schedinfo@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libschedinfo-dev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SCHEDINFO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL schedinfo)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME libschedinfo-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SCHEDINFO_PACKAGE_MAINTAINER})
# The dependency on libc6 comes from dpkg-shlibdeps, not from this file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wrapper for Linux system call 377, with an emulator of the call")
# The summary above is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "procsched() hands a 32-bit selector to the kernel service behind Linux system
call 377 and, when the call succeeds, copies the first five 64-bit words of
the reply into the caller's record. It returns the call's status unchanged.
Stock kernels lack the call and answer ENOSYS; a kernel extension provides it.

This package holds the shared library libschedinfo.so (without a SONAME),
the same function as the relocatable object schedinfo_obj.o for linking into
programs that are not position-independent, the header procsched.h, files for
pkg-config and CMake's find_package, and the manual page procsched(3).

It also holds libschedinfo_emulator.so: preloaded with LD_PRELOAD, it answers
call 377 with a reply or an error taken from the environment, so that a
caller's success and error paths can run on a kernel without the call.")

# Debian's own files: copyright, changelog, lintian overrides, and the manual
# page compressed, added to the staged tree before it is packed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_stage.cmake.in ${PROJECT_BINARY_DIR}/packaging/deb_stage.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/deb_stage.cmake)

include(CPack)
