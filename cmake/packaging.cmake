# Installation (`cmake --install`) and the Debian package (`cpack -G DEB`):
# the executable, its man page, the copyright file and the changelog under the
# usual prefixes; the version is the project's, with the package revision 1.
include(GNUInstallDirs)

# The package's maintainer and home page, settable when configuring (or when
# packaging: `cpack -D CPACK_DEBIAN_PACKAGE_MAINTAINER=...`). The maintainer
# comes from Debian's usual variables, else from the author of the commit being
# built; a home page left empty leaves the field out.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  execute_process(COMMAND git log -1 --format=%an <%ae>
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _maintainer
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_failed)
  if(_git_failed OR NOT _maintainer)
    set(_maintainer "The marketdata-service developers <marketdata-service@users.noreply.github.com>")
  endif()
endif()
set(MDS_DEB_MAINTAINER "${_maintainer}" CACHE STRING "Maintainer of the Debian package: Name <address>")
set(MDS_DEB_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (left out when empty)")

# The dates of the changelog and the man page: SOURCE_DATE_EPOCH when set, else
# the time of the commit being built (else now), so that two builds of one
# commit write the same files.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(MDS_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE MDS_SOURCE_DATE_EPOCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT MDS_SOURCE_DATE_EPOCH)
    string(TIMESTAMP MDS_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${MDS_SOURCE_DATE_EPOCH})
endif()
string(TIMESTAMP MDS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP MDS_MANPAGE_DATE "%Y-%m-%d" UTC)

# Compressed as Debian wants them: gzip -9, no name or time stamp inside.
function(_mds_gzip input output)
  execute_process(COMMAND gzip -9nc ${input} OUTPUT_FILE ${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(_debian ${CMAKE_BINARY_DIR}/debian)
configure_file(docs/marketdata-service.1.in ${CMAKE_BINARY_DIR}/marketdata-service.1 @ONLY)
configure_file(cmake/debian/changelog.in ${_debian}/changelog @ONLY)
configure_file(cmake/debian/copyright ${_debian}/copyright COPYONLY)
_mds_gzip(${CMAKE_BINARY_DIR}/marketdata-service.1 ${_debian}/marketdata-service.1.gz)
_mds_gzip(${_debian}/changelog ${_debian}/changelog.Debian.gz)

set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/marketdata-service)
install(TARGETS marketdata-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_debian}/marketdata-service.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_debian}/copyright ${_debian}/changelog.Debian.gz DESTINATION ${_docdir})
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME marketdata-service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marketdata-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${MDS_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MDS_DEB_MAINTAINER}")
if(MDS_DEB_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MDS_DEB_HOMEPAGE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Yahoo Finance market data for a host application, one JSON line per request")
# Lines of the extended description stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "A child process that answers JSON requests on standard input with
quotes, daily price histories, split histories and security profiles read
from Yahoo Finance.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # marketdata-service_<version>-<revision>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps, with the versions the binary
# needs; the zone files and the root certificates are read at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_STRIP_FILES ON)
include(CPack)
