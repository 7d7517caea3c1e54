#pragma once
/// @file
/// The names of a link's transport: one table for every text that names a transport, in the
/// documents and lists the tools write and in the messages people read.

#include "link/discover.h"

/// The key that names a transport in documents and device lists.
/// @param type a transport (LINKTYPE_USB, LINKTYPE_TCPIP, ...).
/// @return "USB" or "TCPIP"; "Unknown" for any other transport, none included. Never null.
const char* aLinkType_Key(linkType type);

/// The name of a transport as messages and the update history show it.
/// @param type a transport (LINKTYPE_USB, LINKTYPE_TCPIP, LINKTYPE_SERIAL, ...).
/// @return "USB", "TCP/IP" or "serial"; null for any other transport, none included.
const char* aLinkType_Name(linkType type);
