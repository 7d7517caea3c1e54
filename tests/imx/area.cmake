# The i.MX recovery road through the binary: the test hosts the emulated USB bus and the
# emulated hidraw boot ROM (umockdev) and runs the updater as its child, so every run of
# test_imx goes through tests/usb/run_mocked.sh (umockdev-wrapper).
if(NOT TARGET simmodule_usb)
  message(FATAL_ERROR "test_imx needs umockdev (Debian: libumockdev-dev, umockdev)")
endif()
target_link_libraries(test_${area} PRIVATE simmodule_usb)
set_target_properties(test_${area} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/usb/run_mocked.sh)
