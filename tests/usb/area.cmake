# USB tests drive the unmodified libusb code against modules emulated inside the test
# process with umockdev, so every run of test_usb (test listing included) goes through
# run_mocked.sh, which preloads umockdev's library (umockdev-wrapper).
#
# Sanitizer builds: the preloaded library comes before the sanitizer runtime in the list of
# loaded libraries, which AddressSanitizer refuses by default; run_mocked.sh sets
# ASAN_OPTIONS=verify_asan_link_order=0 (keeping any options already set). The sanitizer
# runtime is linked into the executable and still intercepts first. ThreadSanitizer cannot
# see GLib's futex locks, with which umockdev hands work to its worker thread; run_mocked.sh
# points TSAN_OPTIONS at tsan.supp, which silences reports inside umockdev, GLib, libudev and
# libusb only.
if(NOT TARGET simmodule_usb)
  message(FATAL_ERROR "test_usb needs umockdev (Debian: libumockdev-dev, umockdev)")
endif()
target_link_libraries(test_${area} PRIVATE simmodule_usb)
add_dependencies(test_${area} simmodule_usbhost)
set_target_properties(test_${area} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/usb/run_mocked.sh)
