# The API reference: Doxygen over the public headers, with the guide (examples/guide.md) as
# its main page and the example programs it includes. `cmake --build BUILD --target doc`
# writes BUILD/doc/html; the `doc` test runs the same with every warning an error, so a
# public name without documentation fails. The -dev package carries the HTML.
find_program(DOXYGEN_EXECUTABLE doxygen)
if(NOT DOXYGEN_EXECUTABLE)
  message(STATUS "doxygen not found: no API reference (scripts/setup.sh installs it)")
  return()
endif()
include(${CMAKE_SOURCE_DIR}/cmake/PublicHeaders.cmake)
set(TESSARINE_DOC_INPUT ${TESSARINE_PUBLIC_HEADERS_link} ${TESSARINE_PUBLIC_HEADERS_device}
    ${CMAKE_SOURCE_DIR}/examples/guide.md)
string(REPLACE ";" " \\\n    " TESSARINE_DOC_INPUT_LIST "${TESSARINE_DOC_INPUT}")
set(TESSARINE_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
configure_file(${CMAKE_SOURCE_DIR}/dist/Doxyfile.in ${TESSARINE_DOC_OUT}/Doxyfile @ONLY)
add_custom_command(OUTPUT ${TESSARINE_DOC_OUT}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${TESSARINE_DOC_OUT}/html
  COMMAND ${DOXYGEN_EXECUTABLE} ${TESSARINE_DOC_OUT}/Doxyfile
  DEPENDS ${TESSARINE_DOC_INPUT} ${TESSARINE_DOC_OUT}/Doxyfile
          ${CMAKE_SOURCE_DIR}/examples/find_modules.cpp ${CMAKE_SOURCE_DIR}/examples/open_link.cpp
          ${CMAKE_SOURCE_DIR}/examples/request_reply.cpp
          ${CMAKE_SOURCE_DIR}/examples/read_entity.cpp
          ${CMAKE_SOURCE_DIR}/examples/stream_callback.cpp
          ${CMAKE_SOURCE_DIR}/examples/share_module.cpp
  WORKING_DIRECTORY ${TESSARINE_DOC_OUT}
  COMMENT "API reference"
  VERBATIM)
# Built with everything else (doxygen takes seconds), so that the packages always find it.
add_custom_target(doc ALL DEPENDS ${TESSARINE_DOC_OUT}/html/index.html)
# For the development package only, like the other files under share/doc.
if(DEFINED TESSARINE_DEV_PACKAGE)
  install(DIRECTORY ${TESSARINE_DOC_OUT}/html
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TESSARINE_DEV_PACKAGE}
          COMPONENT development EXCLUDE_FROM_ALL)
  # Registered with doc-base, which lists it in the system's documentation browsers.
  install(FILES ${CMAKE_SOURCE_DIR}/dist/libtessarine-api.doc-base
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
          RENAME ${TESSARINE_DEV_PACKAGE}.libtessarine-api
          COMPONENT development EXCLUDE_FROM_ALL)
endif()

# Doxygen with warnings as errors, into a scratch directory of the test's own; every public
# header must say what it is (@file), or doxygen would pass over its undocumented functions.
add_test(NAME doc
  COMMAND ${CMAKE_SOURCE_DIR}/tests/install/doc_test.sh ${DOXYGEN_EXECUTABLE}
          ${TESSARINE_DOC_OUT}/Doxyfile ${TESSARINE_DOC_INPUT})
set_tests_properties(doc PROPERTIES TIMEOUT 120 LABELS doc)
