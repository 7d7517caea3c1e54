#pragma once
// Detached Ed25519 signatures of files in minisign's text formats, checked with libsodium.
//
// A public key file holds an untrusted comment line and one base64 line of 42 bytes: the
// algorithm "Ed", the key id (8 bytes, little-endian) and the Ed25519 public key (32 bytes).
// A signature file holds four lines: an untrusted comment; base64 of 74 bytes (the algorithm,
// the key id and the 64-byte signature); "trusted comment: " with the comment text; base64 of
// the 64-byte global signature over the signature bytes followed by the comment text. The
// algorithm "ED" signs the BLAKE2b-512 hash of the file, "Ed" (legacy) the file itself.
//
// The readers are fed the text in pieces as it arrives and keep at most a small fixed number
// of bytes; nothing in the text is trusted for a length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// What the check of a file's signature found.
enum class SignatureStatus {
  Valid,        // signed by a trusted key, comment included, and the comment fits the file
  NoKeyTrusted, // no key is trusted: signatures are not asked for
  Missing,      // no signature could be had for the file
  Malformed,    // the signature text is not a signature
  UnknownKey,   // signed by a key that is not trusted
  BadSignature, // the file is not the one the key signed
  BadComment,   // the trusted comment is not the one the key signed
  Mismatch,     // properly signed, but the trusted comment names another build or model
};

// The typed result of a signature check: the key id found (16 upper-case hex digits, the
// 64-bit number minisign shows; empty when none could be read), the status and, for people,
// the reason.
struct SignatureVerdict {
  SignatureStatus status = SignatureStatus::Missing;
  std::string key_id;
  std::string reason;
  std::string trusted_comment; // the comment text as signed (once read)

  bool valid() const { return status == SignatureStatus::Valid; }
};

// A public key of minisign's format.
struct SignatureKey {
  uint64_t id = 0;
  std::array<unsigned char, 32> key{};
  std::string origin; // where it was read from, for messages
};

// The key id as minisign shows it: 16 upper-case hex digits.
std::string SignatureKeyIdText(uint64_t id);

// The parts of a signature file.
struct SignatureText {
  bool prehashed = true; // "ED": the file's BLAKE2b-512 hash was signed; "Ed": the file itself
  uint64_t key_id = 0;
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Reads minisign's line-based text formats fed in pieces. The first `lines` lines are kept
// (each at most kMaxLine bytes); anything past them must be blank.
class SignatureLines {
public:
  static constexpr size_t kMaxLine = 2048;

  explicit SignatureLines(size_t lines) : wanted(lines) {}
  // Takes the next `size` bytes; false once the text can no longer be of the format (a line
  // too long, text after the last line); later calls then change nothing.
  bool Feed(const char* bytes, size_t size);
  // True when all lines were complete (the last one may lack its line end). `why` says what
  // is wrong otherwise.
  bool Finish(std::string& why);
  const std::string& Line(size_t i) const { return kept[i]; }

private:
  static constexpr size_t kMaxLines = 4;
  size_t wanted;
  std::array<std::string, kMaxLines> kept;
  size_t current = 0;
  bool failed = false;
  std::string failure;
};

// Parses the text of a public key file; false with `why` when it is none.
bool ParseSignatureKey(const std::string& text, SignatureKey& key, std::string& why);
// Parses the text of a signature file; false with `why` when it is none.
bool ParseSignatureText(const std::string& text, SignatureText& out, std::string& why);

// Checks `signature` (already parsed) made by `key` over the `size` bytes at `data`, the
// trusted comment included. Fills `verdict` (status Valid, BadSignature or BadComment, the
// key id and the reason) and returns whether it is valid. The key's id must be the
// signature's; a different one gives UnknownKey.
bool VerifySignature(const SignatureKey& key, const SignatureText& signature,
                     const unsigned char* data, size_t size, SignatureVerdict& verdict);
