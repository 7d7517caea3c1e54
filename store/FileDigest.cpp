/*
 * Computes SHA-256 digests with libsodium, of a byte range or of a whole file, and returns them as
 * 64 lower-case hex digits. Both public functions call sodium_init first and return empty text
 * when it fails. The file version streams the file in 64 KiB pieces into an incremental hash state
 * and puts the reason for any failure in `why` when it is given.
 */
#include "store/FileDigest.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

std::string Hex(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  // Room for 2 × 32 = 64 digits plus the terminating zero that sodium_bin2hex writes.
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

} // namespace

std::string Sha256Hex(const void* data, size_t length) {
  if (sodium_init() < 0) return "";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), length);
  return Hex(digest);
}

std::string FileSha256Hex(const std::string& path, std::string* why) {
  if (sodium_init() < 0) {
    if (why != nullptr) *why = "the hash library did not start";
    return "";
  }
  // The deleter closes the file on every return below.
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
  if (!file) {
    if (why != nullptr) *why = strerror(errno);
    return "";
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char chunk[65536];
  size_t count = 0;
  while ((count = fread(chunk, 1, sizeof chunk, file.get())) > 0)
    crypto_hash_sha256_update(&state, chunk, count);
  // A zero count from fread means either end of file or a failure; ferror tells which.
  if (ferror(file.get())) {
    if (why != nullptr) *why = "read error";
    return "";
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return Hex(digest);
}
