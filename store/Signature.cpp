/*
 * Parses minisign public key and signature text and verifies signatures with libsodium. The text
 * goes through SignatureLines, whose Finish checks that every line arrived. The base64 lines are
 * then decoded to exact lengths, their two algorithm bytes are checked and the key id is read
 * little-endian. VerifySignature first compares key ids, then checks the file signature (over the
 * BLAKE2b-512 hash when prehashed), then checks the global signature over the signature bytes and
 * the trusted comment. Only when all three agree is the verdict Valid.
 */
#include "store/Signature.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace {

const char kTrustedPrefix[] = "trusted comment: ";

// Decodes standard base64 (with padding) of exactly `size` bytes into `out`; false for any
// other text or length.
bool _decode_exact(const std::string& text, unsigned char* out, size_t size) {
  // The decoded length can only be checked after decoding: room for one byte more shows a
  // text that is too long.
  std::string room(size + 1, '\0');
  // The buffer is one byte larger than `size`, so text decoding to more bytes shows as `got` being
  // larger than `size`.
  size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(room.data()), room.size(), text.data(),
                        text.size(), nullptr, &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // With no characters to ignore, decoding stops at the first character that is not base64, so
  // `end` must reach the end of the text. A 42-byte key, for example, is 56 base64 characters.
  if (end != text.data() + text.size() || got != size) return false;
  std::memcpy(out, room.data(), size);
  return true;
}

uint64_t _read_le64(const unsigned char* bytes) {
  uint64_t value = 0;
  // bytes[7] is the most significant byte: the bytes 01 00 00 00 00 00 00 00 give 1.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

// libsodium must be set up once before use; it is safe to call again.
bool _sodium_ready() {
  // A static local is set up once, and a failed set-up stays failed for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

} // namespace

std::string SignatureKeyIdText(uint64_t id) {
  char text[17];
  // 16 digits plus the terminator; id 1 gives "0000000000000001".
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
  return text;
}

bool SignatureLines::Feed(const char* bytes, size_t size) {
  for (size_t i = 0; i < size && !failed; ++i) {
    const char c = bytes[i];
    // Bytes past the last wanted line may only be blanks or line ends; any other byte fails the
    // text.
    if (current < wanted) {
      if (c == '\n') {
        // A line ended by CR LF keeps its text without the CR.
        std::string& line = kept[current];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++current;
      } else if (kept[current].size() >= kMaxLine) {
        failed = true;
        failure = "line " + std::to_string(current + 1) + " is too long";
      } else {
        kept[current].push_back(c);
      }
    } else if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
      failed = true;
      failure = "text after line " + std::to_string(wanted);
    }
  }
  return !failed;
}

bool SignatureLines::Finish(std::string& why) {
  if (failed) {
    why = failure;
    return false;
  }
  size_t complete = current;
  // Text left after the last newline counts as one more line; an empty remainder adds no line.
  if (complete < wanted && !kept[complete].empty()) {
    // The last line without a line end.
    std::string& line = kept[complete];
    if (line.back() == '\r') line.pop_back();
    ++complete;
  }
  if (complete < wanted) {
    why = "only " + std::to_string(complete) + " of " + std::to_string(wanted) + " lines";
    return false;
  }
  return true;
}

bool ParseSignatureKey(const std::string& text, SignatureKey& key, std::string& why) {
  SignatureLines lines(2);
  lines.Feed(text.data(), text.size());
  if (!lines.Finish(why)) return false;
  unsigned char raw[42];
  if (!_decode_exact(lines.Line(1), raw, sizeof raw)) {
    why = "the key line is not base64 of 42 bytes";
    return false;
  }
  // The 42 bytes are 2 algorithm bytes, an 8-byte id and a 32-byte key. Only "Ed" is taken.
  if (raw[0] != 'E' || raw[1] != 'd') {
    why = "not an Ed25519 key";
    return false;
  }
  key.id = _read_le64(raw + 2);
  std::memcpy(key.key.data(), raw + 10, key.key.size());
  return true;
}

bool ParseSignatureText(const std::string& text, SignatureText& out, std::string& why) {
  SignatureLines lines(4);
  lines.Feed(text.data(), text.size());
  if (!lines.Finish(why)) return false;
  unsigned char raw[74];
  if (!_decode_exact(lines.Line(1), raw, sizeof raw)) {
    why = "the signature line is not base64 of 74 bytes";
    return false;
  }
  // 2 algorithm bytes, 8 id bytes and 64 signature bytes make 74. "ED" means the hash was signed;
  // any other pair is refused.
  if (raw[0] == 'E' && raw[1] == 'D') {
    out.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    out.prehashed = false;
  } else {
    why = "unknown signature algorithm";
    return false;
  }
  out.key_id = _read_le64(raw + 2);
  std::memcpy(out.signature.data(), raw + 10, out.signature.size());
  const std::string& comment = lines.Line(2);
  // sizeof counts the terminating zero, so the prefix is 17 characters.
  const size_t prefix = sizeof kTrustedPrefix - 1;
  if (comment.compare(0, prefix, kTrustedPrefix) != 0) {
    why = "no trusted comment";
    return false;
  }
  out.trusted_comment = comment.substr(prefix);
  if (!_decode_exact(lines.Line(3), out.global_signature.data(), out.global_signature.size())) {
    why = "the global signature line is not base64 of 64 bytes";
    return false;
  }
  return true;
}

bool VerifySignature(const SignatureKey& key, const SignatureText& signature,
                     const unsigned char* data, size_t size, SignatureVerdict& verdict) {
  // The key id and the comment are filled in before any check, so a failed verdict still reports
  // them.
  verdict.key_id = SignatureKeyIdText(signature.key_id);
  verdict.trusted_comment = signature.trusted_comment;
  // A key id that differs from the signature's gives UnknownKey before any cryptographic check.
  if (key.id != signature.key_id) {
    verdict.status = SignatureStatus::UnknownKey;
    verdict.reason = "signed by key " + verdict.key_id + ", which is not trusted";
    return false;
  }
  if (!_sodium_ready()) {
    verdict.status = SignatureStatus::BadSignature;
    verdict.reason = "the signature library could not be set up";
    return false;
  }
  int checked = -1;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX asks for the 64-byte BLAKE2b output, which is what "ED"
    // signatures sign.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    checked =
        crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data());
  }
  if (checked != 0) {
    verdict.status = SignatureStatus::BadSignature;
    verdict.reason = "the signature by key " + verdict.key_id + " does not match the file";
    return false;
  }
  // The global signature covers the file's signature and the trusted comment.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  // The signature bytes come first and the comment text follows, with nothing between them.
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    verdict.status = SignatureStatus::BadComment;
    verdict.reason = "the trusted comment was not signed by key " + verdict.key_id;
    return false;
  }
  verdict.status = SignatureStatus::Valid;
  verdict.reason = "signed by key " + verdict.key_id;
  return true;
}
