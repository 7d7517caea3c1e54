# Read by cpack (through the project's cpack settings file, which names the shared library
# first): the dependencies of the shared library's Debian package, as dpkg-shlibdeps
# computes them from the library's binary.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) is needed for the dependencies of the library's package")
endif()
if(NOT EXISTS "${TESSARINE_SHARED_LIBRARY}")
  message(FATAL_ERROR "${TESSARINE_SHARED_LIBRARY} is not built yet: build, then run cpack")
endif()
# dpkg-shlibdeps runs in a directory of its own that has the debian/control it insists on.
set(shlibdeps_dir "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
file(REMOVE_RECURSE "${shlibdeps_dir}")
file(WRITE "${shlibdeps_dir}/debian/control" "")
execute_process(
  COMMAND ${DPKG_SHLIBDEPS} --ignore-missing-info -O "-e${TESSARINE_SHARED_LIBRARY}"
  WORKING_DIRECTORY "${shlibdeps_dir}"
  OUTPUT_VARIABLE shlibdeps_out ERROR_VARIABLE shlibdeps_err RESULT_VARIABLE shlibdeps_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${shlibdeps_dir}")
if(NOT shlibdeps_rc EQUAL 0 OR NOT shlibdeps_out MATCHES "(^|\n)shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${TESSARINE_SHARED_LIBRARY} (${shlibdeps_rc}): ${shlibdeps_err}")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_2}")

# The symbols file of the library's package, from the template in dist/ and the library as
# built: a symbol the template lists that the library no longer exports fails the packaging
# (an incompatible change needs a new soname); symbols the template does not list yet are
# written with this version, the first that has them.
find_program(DPKG_GENSYMBOLS dpkg-gensymbols)
if(NOT DPKG_GENSYMBOLS)
  message(FATAL_ERROR "dpkg-gensymbols (Debian package dpkg-dev) is needed for the symbols file of the library's package")
endif()
file(REMOVE_RECURSE "${shlibdeps_dir}")
file(REMOVE "${TESSARINE_SYMBOLS_FILE}.new")
file(WRITE "${shlibdeps_dir}/debian/control" "")
execute_process(
  COMMAND ${DPKG_GENSYMBOLS} -c1 -q "-p${TESSARINE_LIBRARY_PACKAGE}" "-v${CPACK_PACKAGE_VERSION}"
          "-I${TESSARINE_SYMBOLS_TEMPLATE}" "-e${TESSARINE_SHARED_LIBRARY}"
          "-O${TESSARINE_SYMBOLS_FILE}.new"
  WORKING_DIRECTORY "${shlibdeps_dir}"
  OUTPUT_VARIABLE gensymbols_out ERROR_VARIABLE gensymbols_err RESULT_VARIABLE gensymbols_rc)
file(REMOVE_RECURSE "${shlibdeps_dir}")
if(NOT gensymbols_rc EQUAL 0)
  message(FATAL_ERROR "dpkg-gensymbols: ${TESSARINE_SHARED_LIBRARY} lacks symbols that ${TESSARINE_SYMBOLS_TEMPLATE} lists (${gensymbols_rc}): ${gensymbols_out}${gensymbols_err}")
endif()
file(RENAME "${TESSARINE_SYMBOLS_FILE}.new" "${TESSARINE_SYMBOLS_FILE}")
