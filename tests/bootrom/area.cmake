# Boot-ROM tests emulate the i.MX ROM's hidraw device with umockdev inside the test process.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 gobject-2.0 glib-2.0)
target_link_libraries(test_${area} PRIVATE PkgConfig::UMOCKDEV)
