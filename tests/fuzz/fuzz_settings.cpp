// Feeds arbitrary text to the settings reader, then checks that what the writer saves reads
// back the same: the two halves of the file format agree. The same input, split into a key
// and a value, must either be refused by Add or come back whole.
#include "store/KeyValueStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  KeyValueStore first;
  first.LoadText(text, size);

  std::string saved = first.Text();
  KeyValueStore second;
  second.LoadText(saved.data(), saved.size());
  if (second.Entries() != first.Entries()) abort();

  for (const auto& entry : first.Entries()) {
    second.GetInt(entry.first.c_str(), 0);
    second.GetHex(entry.first.c_str(), 0);
    second.GetDouble(entry.first.c_str(), 0);
    second.GetBOOL(entry.first.c_str(), false);
  }

  // Key up to the first byte 0x01 (a C text: it ends at a zero byte), value after it.
  const void* split = memchr(text, 1, size);
  size_t keyLength = split != nullptr ? size_t(static_cast<const char*>(split) - text) : size;
  std::string key(text, keyLength);
  std::string value =
      split != nullptr ? std::string(text + keyLength + 1, size - keyLength - 1) : std::string();
  KeyValueStore added;
  if (added.Add(key.c_str(), value)) {
    std::string line = added.Text();
    KeyValueStore reread;
    reread.LoadText(line.data(), line.size());
    if (reread.Entries() != added.Entries()) abort();
  }
  return 0;
}
