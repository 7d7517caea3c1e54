/*
 * Decides whether a BIRD file's bytes carry a valid detached signature by a trusted key.
 * CheckBuildSignature runs the checks in a fixed order and stops at the first failure: a trusted
 * key exists, a signature is present and parseable, its key is trusted, the signature verifies,
 * the bytes parse as a BIRD file, and the trusted comment names that file's build and model.
 * CheckSignedBirdFile reads the file and its ".minisig" neighbour from disk and feeds them to that
 * check. RequireSignedBirdFile wraps CheckSignedBirdFile with key loading and the refusal message.
 */
#include "updater/BuildSignature.h"

#include "app/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// A BIRD file larger than this is not read for its signature (no module's firmware comes
// near it; the server's answers are bounded lower still).
constexpr size_t kMaxSignedFileBytes = 64u << 20;

// Lets unique_ptr close the FILE on every return of _read_file, including the early TooLarge one.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};

enum class Read { Ok, Missing, Failed, TooLarge };

// Reads all of `path`, at most `limit` bytes.
Read _read_file(const std::string& path, size_t limit, std::string& out) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
  // errno is read right after fopen: only ENOENT counts as Missing, and any other open failure is
  // Failed.
  if (!file) return errno == ENOENT ? Read::Missing : Read::Failed;
  out.clear();
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    // Tested before appending, so `out` never exceeds `limit`: a file of exactly `limit` bytes is
    // Ok, and one byte more is TooLarge.
    if (out.size() + got > limit) return Read::TooLarge;
    out.append(buffer, got);
  }
  return ferror(file.get()) ? Read::Failed : Read::Ok;
}

// The model field of the file's descriptor without its trailing blanks.
std::string _header_model(const BirdFile& header) {
  const std::vector<BirdBlock> blocks = header.FindBlocks(BirdFile::BLOCK_DESCRIPTOR);
  if (blocks.empty() || blocks.front().length < BirdFile::DESCRIPTOR_LENGTH) return {};
  const char* field = reinterpret_cast<const char*>(blocks.front().data) + 48;
  // strnlen bounds the read to the field width when the field has no NUL. The trim below then lets
  // "ABC  " match a comment's "model=ABC".
  std::string model(field, strnlen(field, BirdFile::DESCRIPTOR_FIELD));
  while (!model.empty() && (model.back() == ' ' || model.back() == '\0'))
    model.pop_back();
  return model;
}

// The value of `key=` in the blank-separated fields of `comment`; false when absent.
bool _comment_field(const std::string& comment, const std::string& key, std::string& value) {
  std::istringstream fields(comment);
  std::string field;
  // Fields are split on whitespace and the first one that starts with `key=` wins. For "build", a
  // field "buildx=5" is skipped and "build=" gives an empty value.
  while (fields >> field)
    if (field.compare(0, key.size() + 1, key + "=") == 0) {
      value = field.substr(key.size() + 1);
      return true;
    }
  return false;
}

// Checks that the signed comment names the header's build and model.
bool _comment_fits(const std::string& comment, const BirdFile& header, std::string& why) {
  std::string build, model;
  if (!_comment_field(comment, "build", build)) {
    why = "its trusted comment names no build";
    return false;
  }
  // The build is compared as text, so "build=01234" does not match header build 1234.
  const std::string header_build = std::to_string(header.GetBuild());
  if (build != header_build) {
    why = "its trusted comment names build " + build + " but the file is build " + header_build;
    return false;
  }
  if (!_comment_field(comment, "model", model)) {
    why = "its trusted comment names no model";
    return false;
  }
  const std::string header_model = _header_model(header);
  if (model != header_model) {
    why = "its trusted comment names model " + model + " but the file is for model " +
          (header_model.empty() ? std::string("(none)") : header_model);
    return false;
  }
  return true;
}

} // namespace

std::string SignaturePathFor(const std::string& path) {
  return path + ".minisig";
}

SignatureVerdict CheckBuildSignature(const TrustedKeys& keys, const unsigned char* data,
                                     size_t size, const std::string* signature, BirdFile* loaded) {
  SignatureVerdict verdict;
  if (!keys.Required()) {
    verdict.status = SignatureStatus::NoKeyTrusted;
    verdict.reason = "no key is trusted";
    return verdict;
  }
  if (signature == nullptr) {
    verdict.status = SignatureStatus::Missing;
    verdict.reason = "it has no signature";
    return verdict;
  }
  SignatureText text;
  std::string why;
  // The size limit is tested before any parsing, so an oversized text is never parsed. The reason
  // repeats that test to tell which check failed.
  if (signature->size() > kMaxSignatureBytes || !ParseSignatureText(*signature, text, why)) {
    verdict.status = SignatureStatus::Malformed;
    verdict.reason = "its signature cannot be read (" +
                     (signature->size() > kMaxSignatureBytes ? std::string("too large") : why) +
                     ")";
    return verdict;
  }
  const SignatureKey* key = keys.Find(text.key_id);
  if (key == nullptr) {
    verdict.status = SignatureStatus::UnknownKey;
    verdict.key_id = SignatureKeyIdText(text.key_id);
    verdict.trusted_comment = text.trusted_comment;
    verdict.reason = "it is signed by key " + verdict.key_id + ", which is not trusted";
    return verdict;
  }
  // VerifySignature fills the verdict itself. The bytes are parsed as a BIRD file only after their
  // signature checks out.
  if (!VerifySignature(*key, text, data, size, verdict)) return verdict;
  BirdFile header;
  if (!header.LoadBytes(data, size)) {
    verdict.status = SignatureStatus::Mismatch;
    verdict.reason = "the signed file is not a BIRD file";
    return verdict;
  }
  if (!_comment_fits(text.trusted_comment, header, why)) {
    verdict.status = SignatureStatus::Mismatch;
    verdict.reason = why;
    return verdict;
  }
  Log::log(DEBUG_Updater, "Signature by key %s (%s) accepted\n", verdict.key_id.c_str(),
           key->origin.c_str());
  // Written only on full success, so after any refusal the caller's file is as it was.
  if (loaded != nullptr) *loaded = std::move(header);
  return verdict;
}

SignatureVerdict CheckSignedBirdFile(const TrustedKeys& keys, const std::string& path,
                                     BirdFile& file) {
  SignatureVerdict verdict;
  // Tested here as well, so that with no key trusted neither file is read.
  if (!keys.Required()) {
    verdict.status = SignatureStatus::NoKeyTrusted;
    verdict.reason = "no key is trusted";
    return verdict;
  }
  std::string bytes;
  const Read read = _read_file(path, kMaxSignedFileBytes, bytes);
  if (read != Read::Ok) {
    // Any failure to read the build file itself, including one over kMaxSignedFileBytes (64 MiB),
    // gets status Missing.
    verdict.status = SignatureStatus::Missing;
    verdict.reason = read == Read::TooLarge ? "the file is too large to check"
                                            : "the file cannot be read to check its signature";
    return verdict;
  }
  std::string signature;
  const std::string signature_path = SignaturePathFor(path);
  const Read signed_read = _read_file(signature_path, kMaxSignatureBytes, signature);
  if (signed_read == Read::Missing) {
    // Keys are known to be required here, so this call gives status Missing, and only its reason
    // is replaced to name the expected path.
    verdict = CheckBuildSignature(keys, nullptr, 0, nullptr);
    verdict.reason = "it has no signature (" + signature_path + " not found)";
    return verdict;
  }
  if (signed_read != Read::Ok) {
    verdict.status = SignatureStatus::Malformed;
    verdict.reason = signed_read == Read::TooLarge
                         ? "its signature " + signature_path + " is too large to be one"
                         : "its signature " + signature_path + " cannot be read";
    return verdict;
  }
  BirdFile checked;
  verdict = CheckBuildSignature(keys, reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &signature, &checked);
  if (verdict.valid()) {
    // `file` is replaced only on Valid, loaded from the very bytes that were verified.
    checked.path = path;
    file = std::move(checked);
  }
  return verdict;
}

std::string SignatureRefusal(const std::string& file, const SignatureVerdict& verdict) {
  // For example, "a.bird" with no key id and reason "it has no signature" gives "Refusing a.bird:
  // no valid signature by a trusted key (no key id): it has no signature".
  std::string text = "Refusing " + file + ": no valid signature by a trusted key (";
  text += verdict.key_id.empty() ? "no key id" : "key " + verdict.key_id;
  text += "): " + verdict.reason;
  return text;
}

bool RequireSignedBirdFile(UpdaterDisplayInterface& display, const std::string& store_dir,
                           const std::string& path, BirdFile& verified, SignatureVerdict& verdict) {
  // Keys are loaded afresh on each call, and their problems reach only the debug log.
  const TrustedKeys keys = TrustedKeys::Load(store_dir);
  for (const std::string& problem : keys.Problems())
    Log::log(DEBUG_Updater, "Trusted keys: %s\n", problem.c_str());
  verdict = CheckSignedBirdFile(keys, path, verified);
  // NoKeyTrusted passes without a message, and `verified` then does not hold the file.
  if (verdict.valid() || verdict.status == SignatureStatus::NoKeyTrusted) return true;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s",
                  SignatureRefusal(path, verdict).c_str());
  return false;
}
