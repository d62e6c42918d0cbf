# Installation (`cmake --install`) and the Debian package (`cpack -G DEB`):
# the executable and its man page under the usual prefixes; the version is
# the project's.
include(GNUInstallDirs)

configure_file(docs/marketdata-service.1.in ${CMAKE_BINARY_DIR}/marketdata-service.1 @ONLY)
install(TARGETS marketdata-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/marketdata-service.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marketdata-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "marketdata-service developers <marketdata-service@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "market data from Yahoo Finance for a host application, one JSON line per request")
set(CPACK_PACKAGE_DESCRIPTION
  "A child process that answers JSON requests on standard input with quotes, daily price histories, split histories and security profiles read from Yahoo Finance.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # marketdata-service_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime packages as Debian names them: the shared libraries the binary
# links (libcurl with OpenSSL, simdjson, the date library's time-zone part,
# the C++ runtime), the zone files and the root certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libcurl4 (>= 7.88), libsimdjson14, libdeflate0, libdate-tz3, tzdata, ca-certificates")
set(CPACK_STRIP_FILES ON)
include(CPack)
