#pragma once
// Small well-formed BIRD files for tests, made here with zlib or by the peer's own writer
// (peers/bird_writer.py) so that tests do not depend on the reader they check.

#include "tests/support/ScratchDir.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_bird {

// Hex text of `count` bytes that hardly compress (the reader refuses files that inflate more
// than a few times over), the same for the same seed; for the peer's BIRD writer.
inline std::string noise(size_t count, uint32_t seed) {
  std::string hex;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", (x >> 16) & 0xFF);
    hex += byte;
  }
  return hex;
}

// Hex text of the bytes of `text`.
inline std::string hexText(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  return hex;
}

inline void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string field(const std::string& text) {
  std::string f = text.substr(0, 16);
  f.resize(16, ' ');
  return f;
}

// A small but well-formed BIRD file whose descriptor names `build` and `version`, followed by
// `filler` bytes of a firmware block so that sizes can be chosen.
inline std::string make_bird(uint32_t build, const std::string& version, size_t filler = 0) {
  std::string payload;
  put_be32(payload, filler ? 2 : 1);
  payload.push_back(4);
  put_be32(payload, 64);
  payload += field(std::to_string(build)) + field(version) + field("40F5849A") + field("MTM-IO");
  if (filler) {
    payload.push_back(1);
    put_be32(payload, static_cast<uint32_t>(filler + 4));
    put_be32(payload, 0x8000);
    for (size_t i = 0; i < filler; ++i)
      payload.push_back(static_cast<char>((i * 2654435761u) >> 24));
  }
  put_be32(payload, 0x12345678);
  uLongf size = compressBound(payload.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 1);
  packed.resize(size);
  return std::string("bird\x01\x01", 6) + packed;
}

// A BIRD file for a simulated module as the peer's writer makes it: a descriptor, a loader
// block, two firmware blocks and, with `serial_block`, the offset of the module's serial
// number word for the tool to fill in. The blocks hold noise seeded by the build number;
// with `names_itself` the first firmware block names the firmware after its first 64 bytes
// ("simmodule-firmware VERSION BUILD;"), so that the simulated module reports that version
// once it runs it.
struct PeerBird {
  std::string build;
  std::string version = "2.12.1";
  std::string serial = "00000000"; // the descriptor's serial number
  std::string model = "TS-USBC";
  bool serial_block = true;
  bool names_itself = true;
  size_t loader_bytes = 700;
  size_t firmware_bytes = 6000; // noise in the first firmware block, its name aside
  size_t second_bytes = 1500;   // the second firmware block
};

// Writes `bird` to `path` through the peer's writer. Returns the file's bytes; empty when
// the writer failed (its JSON description is then left beside `path`).
inline std::string writePeerBird(const std::filesystem::path& path, const PeerBird& bird) {
  const uint32_t seed = static_cast<uint32_t>(std::stoul(bird.build));
  std::string firmware = noise(64, seed + 1);
  if (bird.names_itself)
    firmware += hexText("simmodule-firmware " + bird.version + " " + bird.build + ";");
  firmware += noise(bird.firmware_bytes - 64, seed + 2);
  std::ostringstream json;
  json << "{\"blocks\": [";
  json << "{\"type\": 4, \"build\": \"" << bird.build << "\", \"version\": \"" << bird.version
       << "\", \"serial\": \"" << bird.serial << "\", \"model\": \"" << bird.model << "\"},";
  if (bird.serial_block)
    json << "{\"type\": 2, \"serial_offset\": 32784, \"descriptor_offset\": 0},";
  json << "{\"type\": 0, \"address\": 536870912, \"image_hex\": \""
       << noise(bird.loader_bytes, seed) << "\"},";
  json << "{\"type\": 1, \"address\": 32768, \"image_hex\": \"" << firmware << "\"},";
  json << "{\"type\": 1, \"flags\": 1, \"address\": 1048576, \"image_hex\": \""
       << noise(bird.second_bytes, seed + 3) << "\"}";
  json << "]}";
  const std::filesystem::path spec = path.string() + ".json";
  std::ofstream(spec) << json.str();
  const std::string command = "/usr/bin/python3 " + std::string(SOURCE_DIR) +
                              "/peers/bird_writer.py " + path.string() + " --json " + spec.string();
  if (std::system(command.c_str()) != 0) return {};
  std::filesystem::remove(spec);
  return ReadFile(path.string());
}

} // namespace test_bird

using test_bird::make_bird;
