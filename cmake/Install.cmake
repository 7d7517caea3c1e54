# What `cmake --install` puts in place, and the Debian package `cpack -G DEB` makes of it:
# the tool with its manual page, bash completion and udev rule, and the device library
# (shared and static) with its headers and pkg-config file.

include(GNUInstallDirs)

set(UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Directory of udev rules, relative to the install prefix unless absolute")
set(BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory of bash completions, relative to the install prefix unless absolute")

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/dist/updater.bash-completion
        DESTINATION ${BASH_COMPLETION_DIR} RENAME updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/60-tessarine.rules DESTINATION ${UDEV_RULES_DIR})

install(TARGETS tessarine tessarine_shared
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Programs include the library's headers by their directory, as the library does itself
# ("link/aLink.h"); every header of the two layers is public.
foreach(layer link device)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h)
  if(headers)
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessarine/${layer})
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
install(FILES ${CMAKE_BINARY_DIR}/tessarine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package that owns a library file of this machine, or `fallback` when dpkg does not
# know it. Merged-/usr systems record files under either /lib or /usr/lib.
function(debian_package_of library fallback out)
  set(package ${fallback})
  find_program(DPKG_QUERY dpkg-query)
  if(DPKG_QUERY AND library AND EXISTS "${library}")
    get_filename_component(real "${library}" REALPATH)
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

function(first_library out)
  set(found "")
  foreach(candidate ${ARGN})
    if(candidate MATCHES "\\.so" AND EXISTS "${candidate}")
      set(found ${candidate})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The runtime packages of the five libraries the tool and the device library use (names of
# Debian 12 when this machine cannot tell).
first_library(usb_library ${LIBUSB_LINK_LIBRARIES})
first_library(curl_library ${CURL_LIBRARIES} ${CURL_LIBRARY_RELEASE} ${CURL_LIBRARY})
first_library(zlib_library ${ZLIB_LIBRARIES} ${ZLIB_LIBRARY_RELEASE} ${ZLIB_LIBRARY})
first_library(hidapi_library ${HIDAPI_LINK_LIBRARIES})
first_library(czmq_library ${CZMQ_LINK_LIBRARIES})
first_library(zmq_library ${ZMQ_LINK_LIBRARIES})
debian_package_of("${usb_library}" libusb-1.0-0 usb_package)
debian_package_of("${curl_library}" libcurl4 curl_package)
debian_package_of("${zlib_library}" zlib1g zlib_package)
debian_package_of("${hidapi_library}" libhidapi-hidraw0 hidapi_package)
debian_package_of("${czmq_library}" libczmq4 czmq_package)
debian_package_of("${zmq_library}" libzmq5 zmq_package)
string(JOIN ", " TESSARINE_DEB_DEPENDS
       ${usb_package} ${curl_package} ${zlib_package} ${hidapi_package} ${czmq_package}
       ${zmq_package})

set(CPACK_PACKAGE_NAME tessarine-updater)
set(CPACK_PACKAGE_VENDOR Merovant)
set(CPACK_PACKAGE_CONTACT "Merovant <support@merovant.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Firmware update and maintenance tool for Tessarine instrument modules")
set(CPACK_PACKAGE_DESCRIPTION
    "updater discovers Tessarine modules, lists and downloads firmware builds from the update server, updates and recovers modules. The package also holds the device library libtessarine with its headers and pkg-config file, and a udev rule that gives the plugdev group access to the modules and to the i.MX boot ROM.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TESSARINE_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
# A shlibs file and the ldconfig trigger for the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
