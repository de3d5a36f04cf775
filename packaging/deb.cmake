# The Debian package for procsched's callers, made with `cpack -G DEB` in a
# tree configured for /usr (the preset "package":
# `cmake --workflow --preset package`): the install component "schedinfo"
# (library, object, header, pkg-config and CMake files, manual pages, the
# launcher and the preload that emulate call 377, example caller), its
# libraries in the multiarch folder.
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
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The install runs with DESTDIR, so that it sees /usr as its prefix, which
# the pkg-config file names. Folders it makes are 0755 whatever the umask.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL schedinfo)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME libschedinfo-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SCHEDINFO_PACKAGE_MAINTAINER})
# The dependency on libc6 comes from dpkg-shlibdeps, not from this file, but
# run by the staging script below rather than by CPack: CPack then also adds
# maintainer scripts that call ldconfig for any shared object under
# /usr/lib, and ldconfig has nothing to do for libraries without a SONAME,
# which the dynamic linker finds in the multiarch folder by its own search.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Everything shipped is stripped of its debug information, the object too
# (see schedinfo/install_time.cmake.in).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wrapper for Linux system call 377, with emulators of the call")
# The summary above is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "procsched() hands a 32-bit selector to the kernel service behind Linux system
call 377 and, when the call succeeds, copies the first five 64-bit words of
the reply into the caller's record. It returns the call's status unchanged.
Stock kernels lack the call and answer ENOSYS; a kernel extension provides it.

This package holds the shared library libschedinfo.so (without a SONAME),
the same function as the relocatable object schedinfo_obj.o for linking into
programs, the header procsched.h, files for pkg-config and CMake's
find_package, the manual page procsched(3) and an example caller.

It also emulates call 377, so that a caller's success and error paths can run
on a kernel without the call: schedinfo-emulate runs a program, and every
process it starts, with the call answered by replies, errors or statuses
taken from its options or from a script, and logs the calls; the same
answers come from libschedinfo_emulator.so, preloaded with LD_PRELOAD. The
manual page schedinfo-emulate(1) describes both.")

# Read by cpack before anything else: refuses a tree not configured for
# /usr, and fixes the time that the package records.
find_package(Git QUIET)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_config.cmake.in ${PROJECT_BINARY_DIR}/packaging/deb_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/deb_config.cmake)

# Debian's own files: copyright, changelog, lintian overrides, and the manual
# page compressed, added to the staged tree before it is packed; and the
# dependencies.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_stage.cmake.in ${PROJECT_BINARY_DIR}/packaging/deb_stage.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/deb_stage.cmake)
# And the package's ar archive made independent of the umask.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake.in ${PROJECT_BINARY_DIR}/packaging/deb_finish.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/deb_finish.cmake)

include(CPack)
