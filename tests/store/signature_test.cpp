// Signatures of BIRD files: the verdict of the tool's check on a table of signed, altered and
// foreign files, with Debian's minisign judging every row, and the folders of trusted keys.
#include "store/Signature.h"
#include "store/TrustedKeys.h"
#include "tests/support/Minisign.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "updater/BuildSignature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

namespace {

// getline splits on '\n' only, so a '\r' stays in the line, and a last line without a newline is
// still returned.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Every line gets a newline, so splitting and joining ends the text with one even when the input
// did not.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& line : parts)
    text += line + "\n";
  return text;
}

class Signatures : public ::testing::Test {
protected:
  // Two key pairs are made, but only the trusted one's public key goes into the key folder, so
  // files signed by the other key come from a key that is not trusted.
  void SetUp() override {
    if (!minisign::Available()) GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
    trusted_ = minisign::Generate(scratch_.path(), "trusted");
    other_ = minisign::Generate(scratch_.path(), "other");
    ASSERT_FALSE(trusted_.pub.empty());
    ASSERT_FALSE(other_.pub.empty());
    std::filesystem::create_directories(keys_dir_);
    std::filesystem::copy_file(trusted_.pub, keys_dir_ + "/trusted.pub");
    keys_.AddFolder(keys_dir_);
  }

public: // read by the rows of the table
  ScratchDir scratch_;
  // Members are initialized in declaration order, so scratch_ exists before keys_dir_ is built
  // from it.
  const std::string keys_dir_ = scratch_ / "keys";
  minisign::KeyPair trusted_, other_;
  TrustedKeys keys_;
};

// One row: how the file and its signature are made or altered, and the verdict.
struct Case {
  const char* name;
  std::string comment; // empty: "build=4321 model=MTM-IO", the file's own
  bool legacy = false;
  bool by_other = false;
  // Runs after signing and before the check, on the file's bytes and the signature text.
  std::function<void(std::string& file, std::string& signature, Signatures&)> alter;
  SignatureStatus expected;
};

TEST_F(Signatures, VerdictsAgreeWithMinisignOnEveryRow) {
  const std::string bird = make_bird(4321, "2.12.1", 3000);
  // at() throws when the signature has no line at that index.
  auto line = [](std::string& signature, size_t index, const std::string& text) {
    std::vector<std::string> parts = lines(signature);
    parts.at(index) = text;
    signature = joined(parts);
  };
  // Switching between 'A' and 'B' keeps the text valid base64, so decoding succeeds and only the
  // decoded bytes differ.
  auto flip_base64 = [](std::string& signature, size_t index, size_t at) {
    std::vector<std::string> parts = lines(signature);
    char& c = parts.at(index).at(at);
    c = c == 'A' ? 'B' : 'A';
    signature = joined(parts);
  };
  // A signature that cannot be parsed is Malformed, and one whose key id is not trusted is
  // UnknownKey. BadSignature means the signature over the file fails, and BadComment means the
  // global signature over the trusted comment fails. Mismatch means the comment is properly signed
  // but names a different build or model.
  const std::vector<Case> cases = {
      {"signed, prehashed", {}, false, false, nullptr, SignatureStatus::Valid},
      {"signed, legacy", {}, true, false, nullptr, SignatureStatus::Valid},
      {"other fields in the comment", "model=MTM-IO note=x build=4321", false, false, nullptr,
       SignatureStatus::Valid},
      {"untrusted comment rewritten",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) { line(s, 0, "untrusted comment: hi"); },
       SignatureStatus::Valid},
      {"one byte of the file changed",
       {},
       false,
       false,
       [](std::string& f, std::string&, Signatures&) { f[f.size() / 2] ^= 0x01; },
       SignatureStatus::BadSignature},
      {"one byte changed, legacy",
       {},
       true,
       false,
       [](std::string& f, std::string&, Signatures&) { f[f.size() - 3] ^= 0x40; },
       SignatureStatus::BadSignature},
      {"signature bytes altered",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) { flip_base64(s, 1, 40); },
       SignatureStatus::BadSignature},
      {"signed by another key", {}, false, true, nullptr, SignatureStatus::UnknownKey},
      {"another key's signature under the trusted key's id",
       {},
       false,
       true,
       [&](std::string&, std::string& s, Signatures& t) {
         // The key id is bytes 2-9 of the signature line: taken from the trusted key's line.
         std::vector<std::string> own = lines(ReadFile(t.trusted_.pub));
         std::vector<std::string> parts = lines(s);
         // Base64 characters 0-11 hold bytes 0-8; byte 9 shares character 12 with byte 10.
         std::string raw(74, '\0');
         size_t got = 0;
         ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                                     parts[1].data(), parts[1].size(), nullptr, &got, nullptr,
                                     sodium_base64_VARIANT_ORIGINAL),
                   0);
         std::string key(42, '\0');
         ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                                     own[1].data(), own[1].size(), nullptr, &got, nullptr,
                                     sodium_base64_VARIANT_ORIGINAL),
                   0);
         // With the trusted key's id in place the lookup finds the trusted key, so the check runs
         // against a signature it never made and yields BadSignature rather than UnknownKey.
         raw.replace(2, 8, key.substr(2, 8));
         // 74 bytes take 25 groups of 4, i.e. 100 base64 characters plus the terminator, well
         // inside 128.
         char text[128];
         sodium_bin2base64(text, sizeof text, reinterpret_cast<unsigned char*>(raw.data()),
                           raw.size(), sodium_base64_VARIANT_ORIGINAL);
         parts[1] = text;
         s = joined(parts);
       },
       SignatureStatus::BadSignature},
      {"trusted comment edited",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) {
         // The only edit is a trailing blank, enough to break the global signature.
         line(s, 2, "trusted comment: build=4321 model=MTM-IO ");
       },
       SignatureStatus::BadComment},
      {"global signature altered",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) { flip_base64(s, 3, 10); },
       SignatureStatus::BadComment},
      {"comment names another build", "build=4322 model=MTM-IO", false, false, nullptr,
       SignatureStatus::Mismatch},
      {"comment names another model", "build=4321 model=TS-IO4", false, false, nullptr,
       SignatureStatus::Mismatch},
      {"comment names a longer model", "build=4321 model=MTM-IO2", false, false, nullptr,
       SignatureStatus::Mismatch},
      {"comment names no build", "model=MTM-IO", false, false, nullptr, SignatureStatus::Mismatch},
      {"lines missing",
       {},
       false,
       false,
       [](std::string&, std::string& s, Signatures&) {
         // Only the untrusted comment and the signature line remain.
         s = joined({lines(s)[0], lines(s)[1]});
       },
       SignatureStatus::Malformed},
      {"unknown algorithm",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) {
         std::vector<std::string> parts = lines(s);
         parts[1][1] = 'X'; // "RU..." becomes "RX...": the second byte is no longer 'D'/'d'
         s = joined(parts);
       },
       SignatureStatus::Malformed},
      {"not base64",
       {},
       false,
       false,
       [&](std::string&, std::string& s, Signatures&) { line(s, 1, "not*base64"); },
       SignatureStatus::Malformed},
  };

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The same two paths serve every row and are rewritten each time.
    const std::string file = scratch_ / "4321.bird";
    const std::string signature = SignaturePathFor(file);
    WriteFile(file, bird);
    // legacy picks minisign's non-prehashed form; the comment falls back to the file's own build
    // and model.
    ASSERT_TRUE(minisign::Sign(row.by_other ? other_ : trusted_, file, signature,
                               row.comment.empty() ? "build=4321 model=MTM-IO" : row.comment,
                               row.legacy));
    std::string bytes = ReadFile(file), text = ReadFile(signature);
    if (row.alter) row.alter(bytes, text, *this);
    WriteFile(file, bytes);
    WriteFile(signature, text);

    BirdFile used;
    // used is filled only when the verdict is Valid.
    const SignatureVerdict verdict = CheckSignedBirdFile(keys_, file, used);
    EXPECT_EQ(verdict.status, row.expected) << verdict.reason;
    EXPECT_FALSE(verdict.reason.empty());
    // minisign checks the signature and the comment's signature, not what the comment says.
    const bool signed_properly =
        verdict.status == SignatureStatus::Valid || verdict.status == SignatureStatus::Mismatch;
    EXPECT_EQ(minisign::Verifies(trusted_.pub, file, signature), signed_properly);
    if (row.expected == SignatureStatus::Valid) {
      EXPECT_EQ(used.GetBuild(), 4321u); // loaded from the bytes that were checked
      EXPECT_EQ(verdict.key_id.size(), 16u);
      // The 16 characters are the 8-byte key id in hex.
      EXPECT_EQ(verdict.key_id, minisign::KeyId(trusted_.pub)) << "the key id minisign shows";
    } else {
      EXPECT_EQ(used.block_count, 0u) << "a refused file is not loaded";
    }
  }
}

TEST_F(Signatures, MissingSignatureAndNoTrustedKey) {
  const std::string file = scratch_ / "7.bird";
  WriteFile(file, make_bird(7, "1.0.0"));
  BirdFile used;
  SignatureVerdict verdict = CheckSignedBirdFile(keys_, file, used);
  EXPECT_EQ(verdict.status, SignatureStatus::Missing);
  EXPECT_TRUE(verdict.key_id.empty());
  // The refusal names the file and the signature path that was not found.
  const std::string refusal = SignatureRefusal(file, verdict);
  EXPECT_NE(refusal.find(file), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("7.bird.minisig not found"), std::string::npos) << refusal;

  TrustedKeys none;
  // A folder that does not exist adds no key and does not make signatures required; the check
  // answers NoKeyTrusted.
  none.AddFolder(scratch_ / "no-such-folder");
  verdict = CheckSignedBirdFile(none, file, used);
  EXPECT_EQ(verdict.status, SignatureStatus::NoKeyTrusted);
  EXPECT_FALSE(none.Required());
}

TEST_F(Signatures, DamagedKeyFileKeepsSignaturesRequired) {
  const std::string store = scratch_ / "store";
  std::filesystem::create_directories(TrustedKeys::StoreDir(store));
  // A .pub file that is not a key is a problem, while notes.txt is not reported as one, so exactly
  // one problem is expected.
  WriteFile(TrustedKeys::StoreDir(store) + "/broken.pub", "untrusted comment: x\nnot a key\n");
  WriteFile(TrustedKeys::StoreDir(store) + "/notes.txt", "not a key file name\n");
  // The variable names the system key folder; it is unset right after Load so that later tests do
  // not see it.
  setenv("UPDATER_TRUSTED_KEYS_DIR", keys_dir_.c_str(), 1);
  TrustedKeys both = TrustedKeys::Load(store);
  unsetenv("UPDATER_TRUSTED_KEYS_DIR");
  EXPECT_TRUE(both.Required());
  EXPECT_EQ(both.Keys().size(), 1u) << "the system folder's key";
  ASSERT_EQ(both.Problems().size(), 1u);
  EXPECT_NE(both.Problems()[0].find("broken.pub"), std::string::npos);

  // This folder does not exist, so the damaged file is the only key file found, and it alone keeps
  // signatures required.
  setenv("UPDATER_TRUSTED_KEYS_DIR", (scratch_ / "empty").c_str(), 1);
  TrustedKeys damaged = TrustedKeys::Load(store);
  unsetenv("UPDATER_TRUSTED_KEYS_DIR");
  EXPECT_TRUE(damaged.Required()) << "a damaged key file must not turn the check off";
  EXPECT_TRUE(damaged.Keys().empty());
}

TEST(SignatureText, FedInPiecesAndBounded) {
  const std::string text = "untrusted comment: a\r\nline two\r\nthree\nfour";
  // The argument bounds the count of lines. Fed whole or a byte at a time, the text must give the
  // same lines: "\r\n" ends a line as "\n" does, and the last line, with no newline, is completed
  // by Finish.
  SignatureLines whole(4), bytewise(4);
  whole.Feed(text.data(), text.size());
  for (char c : text)
    bytewise.Feed(&c, 1);
  std::string why;
  ASSERT_TRUE(whole.Finish(why)) << why;
  ASSERT_TRUE(bytewise.Finish(why)) << why;
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(whole.Line(i), bytewise.Line(i));
  EXPECT_EQ(whole.Line(1), "line two");
  EXPECT_EQ(whole.Line(3), "four");

  SignatureLines endless(4);
  const std::string chunk(1000, 'A');
  bool taken = true;
  // Up to a million bytes with no newline; Feed answers false once the line passes its bound, and
  // Finish then fails too.
  for (int i = 0; i < 1000 && taken; ++i)
    taken = endless.Feed(chunk.data(), chunk.size());
  EXPECT_FALSE(taken) << "a line without end is refused once past its bound";
  EXPECT_FALSE(endless.Finish(why));

  SignatureLines extra(2);
  const std::string more = "a\nb\nc\n";
  // A third line is one more than the two allowed, so Feed refuses it.
  EXPECT_FALSE(extra.Feed(more.data(), more.size()));
}

} // namespace
