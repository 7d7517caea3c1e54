/*
 * Maps each transport to its document key and its display name through one table, searched in
 * order by find.
 */
#include "link/aLinkTypeName.h"

#include <cstddef>

namespace {

struct LinkTypeName {
  linkType type;
  const char* key;  // documents and device lists; null: the transport has none
  const char* name; // messages and the update history
};

const LinkTypeName sNAMES[] = {
    {LINKTYPE_USB, "USB", "USB"},
    {LINKTYPE_TCPIP, "TCPIP", "TCP/IP"},
    {LINKTYPE_SERIAL, nullptr, "serial"},
};

const LinkTypeName* find(linkType type) {
  for (const LinkTypeName& entry : sNAMES)
    if (entry.type == type) return &entry;
  return nullptr;
}

} // namespace

const char* aLinkType_Key(linkType type) {
  const LinkTypeName* entry = find(type);
  // A listed transport with a null key, such as serial, gets "Unknown" just like an unlisted one.
  // The name lookup instead returns null for unlisted transports.
  return entry != nullptr && entry->key != nullptr ? entry->key : "Unknown";
}

const char* aLinkType_Name(linkType type) {
  const LinkTypeName* entry = find(type);
  return entry != nullptr ? entry->name : nullptr;
}
