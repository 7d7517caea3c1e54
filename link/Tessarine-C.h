#pragma once
/// @file
/// The product line's identity on USB and the one libusb context that USB access and USB
/// discovery share.

#include <libusb.h>

#include "link/tsusb_driver.h"

#include <cstdint>
#include <memory>

/// Vendor id of every module of the product line.
constexpr uint16_t TESSARINE_USB_VENDOR_ID = 0xF7E5;
/// Product ids with this bit set belong to the vendor but are not modules.
constexpr uint16_t TESSARINE_USB_PRODUCT_NOT_MODULE = 0x8000;

/// The vendor interface that carries the packet bytes: its class.
constexpr uint8_t TESSARINE_USB_INTERFACE_CLASS = 0xFF;
constexpr uint8_t TESSARINE_USB_INTERFACE_SUBCLASS = 0x88; ///< its subclass
constexpr uint8_t TESSARINE_USB_INTERFACE_PROTOCOL = 0x10; ///< its protocol

/// The shared context, created on first use (under the context mutex); null when libusb
/// cannot start. The pointer is valid until Tessarine_libusb_exit(); code that uses the
/// context across calls that another thread might interleave with an exit holds it through
/// Tessarine_libusb_acquire() instead.
libusb_context* Tessarine_libusb_context(void);
/// The same as Tessarine_libusb_context().
libusb_context* Tessarine_libusb_init(void);
/// Forgets the shared context, so that the next use creates a fresh one that sees the bus as
/// it is now. The old context ends (libusb_exit) when its last holder lets go: a device that
/// is still open keeps it alive until it is closed.
void Tessarine_libusb_exit(void);
/// A counted reference to the shared context (created on first use); empty when libusb
/// cannot start.
std::shared_ptr<libusb_context> Tessarine_libusb_acquire(void);

/// True for a device of the product line's vendor whose product id has bit 15 clear.
bool is_tessarine_device(libusb_device* device);
/// Where a device is plugged in (bus and port path); false when libusb cannot tell.
bool tsusb_read_location(libusb_device* device, tsusb_location* location);
