# The tool over emulated USB: the tests host the bus under umockdev-wrapper (as test_usb
# does) and run the tool as their child; one test runs it under peers/simmodule_usbhost.
if(NOT TARGET simmodule_usb)
  message(FATAL_ERROR "test_usbtool needs umockdev (Debian: libumockdev-dev, umockdev)")
endif()
target_link_libraries(test_${area} PRIVATE simmodule_usb)
add_dependencies(test_${area} simmodule_usbhost)
set_target_properties(test_${area} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/usb/run_mocked.sh)
