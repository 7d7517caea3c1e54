# What `cmake --install` puts in place, and the Debian packages `cpack -G DEB` makes of it,
# one per install component, laid out as Debian keeps a tool and its library apart:
#   updater      tessarine-updater  the tool, its manual page, bash completion and udev rule
#   library      libtessarine2      the shared library, named after its soname
#   development  libtessarine-dev   headers, the .so link, the static library, tessarine.pc,
#                                   the CMake package and the API reference
# so that a program linked with the library pulls in neither the tool nor the headers.

# On Debian systems libraries go to the multiarch directory (lib/x86_64-linux-gnu) whatever
# the prefix: the loader and pkg-config search it under /usr and /usr/local alike, and the
# packages, made from these same install rules, need it. GNUInstallDirs alone picks it only
# for the prefix /usr. -DCMAKE_INSTALL_LIBDIR=lib keeps a flat layout.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND NOT CMAKE_CROSSCOMPILING)
  set(multiarch_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  # A build tree configured before this rule holds GNUInstallDirs' own default "lib" (typed
  # PATH); a value given on the command line is still untyped here and is kept.
  get_property(libdir_type CACHE CMAKE_INSTALL_LIBDIR PROPERTY TYPE)
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR OR (NOT DEFINED TESSARINE_MULTIARCH_LIBDIR
     AND libdir_type STREQUAL "PATH" AND CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
    set(CMAKE_INSTALL_LIBDIR "${multiarch_libdir}" CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(TESSARINE_MULTIARCH_LIBDIR "${multiarch_libdir}" CACHE INTERNAL "")
endif()
include(GNUInstallDirs)

set(UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Directory of udev rules, relative to the install prefix unless absolute")
set(BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory of bash completions, relative to the install prefix unless absolute")

set(TESSARINE_TOOL_PACKAGE tessarine-updater)
set(TESSARINE_LIBRARY_PACKAGE libtessarine${PROJECT_VERSION_MAJOR})
set(TESSARINE_DEV_PACKAGE libtessarine-dev)

# Manual page and changelog go out compressed, as man and Debian expect; -n keeps name and
# time out of the archive so that the same text always gives the same bytes.
set(dist_out ${CMAKE_BINARY_DIR}/dist)
set(compressed)
foreach(pair "dist/updater.1:updater.1.gz" "dist/changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${dist_out}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist_out}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" gzip ${CMAKE_SOURCE_DIR}/${in} ${dist_out}/${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${in}
    VERBATIM)
  list(APPEND compressed ${dist_out}/${out})
endforeach()
add_custom_target(dist_compressed ALL DEPENDS ${compressed})
# Installing takes the tool; building the tool alone makes what goes with it.
add_dependencies(updater dist_compressed)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(FILES ${dist_out}/updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/updater.bash-completion
        DESTINATION ${BASH_COMPLETION_DIR} RENAME updater COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/60-tessarine.rules DESTINATION ${UDEV_RULES_DIR}
        COMPONENT updater)

install(TARGETS tessarine_shared
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        NAMELINK_COMPONENT development)
install(TARGETS tessarine ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# Programs include the library's headers by their directory, as the library does itself
# ("link/aLink.h"); every header of the two layers is public but the private records
# (cmake/PublicHeaders.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/PublicHeaders.cmake)
foreach(layer link device)
  if(TESSARINE_PUBLIC_HEADERS_${layer})
    install(FILES ${TESSARINE_PUBLIC_HEADERS_${layer}}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessarine/${layer} COMPONENT development)
  endif()
endforeach()

# The pkg-config file finds the prefix from its own place, so it stays right wherever the
# tree lands: the configured prefix, a DESTDIR, or the package's /usr.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "tessarine.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH TESSARINE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TESSARINE_PC_TO_PREFIX "${TESSARINE_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/dist/tessarine.pc.in ${CMAKE_BINARY_DIR}/tessarine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tessarine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The CMake package beside it, for find_package(tessarine CONFIG): like tessarine.pc it finds
# the prefix from its own place. Any 2.x library serves a program written against 2.y.
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tessarine)
file(RELATIVE_PATH TESSARINE_CMAKE_TO_PREFIX "/prefix/${cmake_package_dir}" "/prefix")
configure_file(${CMAKE_SOURCE_DIR}/dist/tessarineConfig.cmake.in
               ${CMAKE_BINARY_DIR}/cmake/tessarineConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tessarineConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tessarineConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/tessarineConfigVersion.cmake
        DESTINATION ${cmake_package_dir} COMPONENT development)

# Each package carries the copyright file and changelog Debian asks of every package, in its
# own doc directory. They are for the packages only: a plain install has no use for three
# copies (EXCLUDE_FROM_ALL leaves them to the installs of single components cpack makes).
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${TESSARINE_TOOL_PACKAGE} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog has no entry for version ${PROJECT_VERSION} on top: ${changelog_head}")
endif()
foreach(pair "updater:${TESSARINE_TOOL_PACKAGE}" "library:${TESSARINE_LIBRARY_PACKAGE}"
             "development:${TESSARINE_DEV_PACKAGE}")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/copyright ${dist_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The Debian package that owns a file of this machine, or `fallback` when dpkg does not know
# it. Merged-/usr systems record files under either /lib or /usr/lib.
function(debian_package_of file fallback out)
  set(package ${fallback})
  find_program(DPKG_QUERY dpkg-query)
  if(DPKG_QUERY AND file AND EXISTS "${file}")
    get_filename_component(real "${file}" REALPATH)
    string(REGEX REPLACE "^/usr/" "/" unmerged "${real}")
    foreach(path "${real}" "${unmerged}")
      execute_process(COMMAND ${DPKG_QUERY} -S "${path}" OUTPUT_VARIABLE owner
                      RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+)")
        set(package ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${package} PARENT_SCOPE)
endfunction()

# The development package: tessarine.pc requires the pkg-config files of libusb, CZMQ and
# libzmq, so it depends on the packages that hold them on this machine (names of Debian 12
# when dpkg cannot tell).
set(TESSARINE_DEV_DEPENDS "${TESSARINE_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
foreach(module "libusb-1.0:libusb-1.0-0-dev" "libczmq:libczmq-dev" "libzmq:libzmq3-dev")
  string(REPLACE ":" ";" module "${module}")
  list(GET module 0 name)
  list(GET module 1 fallback)
  pkg_get_variable(pc_dir ${name} pcfiledir)
  debian_package_of("${pc_dir}/${name}.pc" ${fallback} dev_package)
  string(APPEND TESSARINE_DEV_DEPENDS ", ${dev_package}")
endforeach()

# The shared library's control files: the shlibs file that tells dpkg-shlibdeps which package
# a program linked with it needs, the symbols file that tells it the version each function
# came with (written by cpack from dist/libtessarine2.symbols, below), and the trigger that
# has ldconfig run once dpkg is done.
set(deb_control ${CMAKE_BINARY_DIR}/deb/${TESSARINE_LIBRARY_PACKAGE})
file(WRITE ${deb_control}/shlibs
     "libtessarine ${PROJECT_VERSION_MAJOR} ${TESSARINE_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(WRITE ${deb_control}/triggers "activate-noawait ldconfig\n")
set(TESSARINE_SYMBOLS_TEMPLATE ${CMAKE_SOURCE_DIR}/dist/${TESSARINE_LIBRARY_PACKAGE}.symbols)
if(NOT EXISTS ${TESSARINE_SYMBOLS_TEMPLATE})
  message(FATAL_ERROR "${TESSARINE_SYMBOLS_TEMPLATE} is missing: scripts/update_symbols.sh makes it")
endif()
# cpack computes the runtime dependencies of a package with dpkg-shlibdeps, but whenever it
# looks at a package's shared objects it also adds postinst and postrm scripts that call
# ldconfig, which the trigger replaces. So the library's package is left out of cpack's own
# look and its dependencies come from the same tool run by the project's cpack settings.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deb/CPackProjectConfig.cmake
     CONTENT "set(TESSARINE_SHARED_LIBRARY \"$<TARGET_FILE:tessarine_shared>\")
set(TESSARINE_LIBRARY_PACKAGE \"${TESSARINE_LIBRARY_PACKAGE}\")
set(TESSARINE_SYMBOLS_TEMPLATE \"${TESSARINE_SYMBOLS_TEMPLATE}\")
set(TESSARINE_SYMBOLS_FILE \"${deb_control}/symbols\")
include(\"${CMAKE_SOURCE_DIR}/cmake/CPackDebLibraryDepends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/deb/CPackProjectConfig.cmake)

set(CPACK_PACKAGE_NAME ${TESSARINE_TOOL_PACKAGE})
set(CPACK_PACKAGE_VENDOR Merovant)
set(CPACK_PACKAGE_CONTACT "Merovant <support@merovant.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL updater library development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian wraps nothing: each description is a summary line, then lines of at most 80 columns.
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${TESSARINE_TOOL_PACKAGE})
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
    "Firmware update and maintenance tool for Tessarine instrument modules
updater discovers Tessarine modules, lists and downloads firmware builds from
the update server, updates modules and recovers them.
.
The package also holds a udev rule that gives the plugdev group access to the
modules and to the i.MX boot ROM.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TESSARINE_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    "${deb_control}/shlibs;${deb_control}/symbols;${deb_control}/triggers")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "Tessarine module access library
libtessarine sends and receives Tessarine packets over links to modules on USB,
TCP/IP and serial lines, and discovers modules on the local network.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TESSARINE_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TESSARINE_DEV_DEPENDS}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Tessarine module access library (development files)
libtessarine sends and receives Tessarine packets over links to modules on USB,
TCP/IP and serial lines, and discovers modules on the local network.
.
This package holds the headers, the static library, tessarine.pc for
pkg-config, the CMake package (find_package(tessarine)) and the API reference
with a guide in /usr/share/doc/libtessarine-dev/html.")
include(CPack)
