# The Debian packages. `cpack -G DEB` in the build directory makes one package per component:
# `kelvane` (the client, its manual page and bash, zsh and fish completions) and `kelvane-localservice` (the local
# stand-in for the service, its page and completion). Each declares the libraries its own
# programs link, as dpkg-shlibdeps computes them, and carries what the distribution's policy asks
# of a package: a machine-readable copyright file, a changelog and a maintainer with a real
# address.

set(KELVANE_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\"; empty: DEBFULLNAME and DEBEMAIL from the \
environment, else kelvane packagers at the default service's domain")
set(KELVANE_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the packages (the part after the dash)")

set(_maintainer "${KELVANE_PACKAGE_MAINTAINER}")
if(_maintainer STREQUAL "")
  if(NOT "$ENV{DEBEMAIL}" STREQUAL "")
    set(_name "$ENV{DEBFULLNAME}")
    if(_name STREQUAL "")
      set(_name "kelvane packagers")
    endif()
    set(_maintainer "${_name} <$ENV{DEBEMAIL}>")
  else()
    string(REGEX REPLACE "^www\\." "" _domain "${KELVANE_DEFAULT_HOST}")
    set(_maintainer "kelvane packagers <kelvane@${_domain}>")
  endif()
endif()
# A name, and an address whose host has a dot: package tools reject "user@localhost".
if(NOT _maintainer MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "KELVANE_PACKAGE_MAINTAINER must read \"Name <user@host.domain>\", got \"${_maintainer}\"")
endif()
if(NOT KELVANE_PACKAGE_RELEASE MATCHES "^[0-9A-Za-z.+~]+$")
  message(FATAL_ERROR "KELVANE_PACKAGE_RELEASE must be a Debian revision such as 1, got \"${KELVANE_PACKAGE_RELEASE}\"")
endif()

# The changelog entry is dated with the commit, so building the same commit again gives the same
# package bytes; outside a git checkout it takes the time of configuring.
set(KELVANE_PACKAGE_MAINTAINER "${_maintainer}")
set(KELVANE_PACKAGE_VERSION "${KELVANE_VERSION}-${KELVANE_PACKAGE_RELEASE}")
set(KELVANE_PACKAGE_COMMIT "unknown")
set(KELVANE_PACKAGE_DATE "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}" show -s --format=%h%n%cD%n%cd
                          --date=format:%Y HEAD
                  OUTPUT_VARIABLE _git OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _git "${_git}")
    list(LENGTH _git _n)
    if(_n EQUAL 3)
      list(GET _git 0 KELVANE_PACKAGE_COMMIT)
      list(GET _git 1 KELVANE_PACKAGE_DATE)
      list(GET _git 2 KELVANE_COPYRIGHT_YEARS)
    endif()
  endif()
endif()
if(KELVANE_PACKAGE_DATE STREQUAL "")
  string(TIMESTAMP KELVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP KELVANE_COPYRIGHT_YEARS "%Y" UTC)
endif()

set(_pkgdir ${PROJECT_BINARY_DIR}/package)
# One copyright file per package: the local service also has Boost.Asio and Boost.Beast compiled in.
set(KELVANE_COPYRIGHT_COMMENT "")
set(KELVANE_COPYRIGHT_FILES "")
configure_file(${PROJECT_SOURCE_DIR}/doc/debian/copyright.in ${_pkgdir}/kelvane/copyright @ONLY)
set(KELVANE_COPYRIGHT_COMMENT "\n kelvane-localservice also has the HTTP libraries Boost.Asio and Boost.Beast\n (Boost Software License 1.0) compiled in.")
file(READ ${PROJECT_SOURCE_DIR}/doc/debian/boost-license.txt _bsl)
set(KELVANE_COPYRIGHT_FILES "\nFiles: boost/*\nCopyright: 2003-2022 Christopher M. Kohlhoff\n 2016-2019 Vinnie Falco\nLicense: BSL-1.0\n\n${_bsl}")
configure_file(${PROJECT_SOURCE_DIR}/doc/debian/copyright.in ${_pkgdir}/kelvane-localservice/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/debian/changelog.in ${_pkgdir}/changelog @ONLY)
set(_changelog ${_pkgdir}/changelog)
if(GZIP_EXECUTABLE)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${_pkgdir}/changelog
                  OUTPUT_FILE ${_pkgdir}/changelog.Debian.gz.new RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_pkgdir}/changelog")
  endif()
  file(COPY_FILE ${_pkgdir}/changelog.Debian.gz.new ${_pkgdir}/changelog.Debian.gz ONLY_IF_DIFFERENT)
  file(REMOVE ${_pkgdir}/changelog.Debian.gz.new)
  set(_changelog ${_pkgdir}/changelog.Debian.gz)
endif()

# The local service is left out of a build without Boost.
set(_components kelvane)
if(TARGET kelvane-localservice)
  list(APPEND _components kelvane-localservice)
endif()
foreach(_component IN LISTS _components)
  install(FILES ${_pkgdir}/${_component}/copyright ${_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_component}
          COMPONENT ${_component})
  # A stripped install (`cmake --install --strip`, and the packages) also drops the compiler's
  # notes that strip keeps: no program reads them. Each component holds one program of its name.
  if(CMAKE_OBJCOPY)
    set(_bin "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_component}")
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note \"${_bin}\"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"objcopy could not remove the notes of ${_bin}\")
  endif()
endif()" COMPONENT ${_component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${KELVANE_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELVANE_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_KELVANE_PACKAGE_NAME kelvane)
# The libraries' symbols alone ask for an older libcurl than the settings the client passes need:
# cpack raises it in the client's Depends (cmake/cpack_config.cmake.in).
set(KELVANE_CURL_MIN 7.85.0)
set(KELVANE_CLIENT_BIN ${PROJECT_BINARY_DIR}/kelvane)
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_config.cmake.in ${_pkgdir}/cpack_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${_pkgdir}/cpack_config.cmake)
# The first line is the summary; the rest is wrapped to fit the package tools' 80 columns.
set(CPACK_DEBIAN_KELVANE_DESCRIPTION "command-line client for the app-protection service
kelvane uploads an Android app or library (APK, JAR or AAR) to the
app-protection service in a signed request, waits for the protection task,
downloads the protected file and checks its digest. It also fetches an
earlier task's result by its ID and obtains white-box AES key packages.
Build scripts rely on its exit statuses.")

set(CPACK_DEBIAN_KELVANE-LOCALSERVICE_PACKAGE_NAME kelvane-localservice)
set(CPACK_DEBIAN_KELVANE-LOCALSERVICE_DESCRIPTION "local stand-in for the app-protection service
kelvane-localservice answers the requests of the kelvane client on this
machine as the app-protection service would: accounts, signed uploads, tasks,
cached results, key packages and downloads. It serves for trying kelvane out,
for tests and for benchmarks, without an account on the real service.")

# Its maintainer scripts: systemd reloads the units after an install, upgrade or removal, a running
# service is restarted on an upgrade and stopped before a removal.
set(CPACK_DEBIAN_KELVANE-LOCALSERVICE_PACKAGE_CONTROL_EXTRA
    ${_pkgdir}/kelvane-localservice/postinst ${_pkgdir}/kelvane-localservice/prerm
    ${_pkgdir}/kelvane-localservice/postrm)
foreach(_script postinst prerm postrm)
  file(COPY_FILE ${PROJECT_SOURCE_DIR}/doc/debian/localservice.${_script} ${_pkgdir}/kelvane-localservice/${_script}
       ONLY_IF_DIFFERENT)
  file(CHMOD ${_pkgdir}/kelvane-localservice/${_script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

include(CPack)
