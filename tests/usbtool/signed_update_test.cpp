// Signed builds through the tool's binary on the emulated USB bus: once a key is trusted, an
// update uses only a file that a trusted key signed for its build and model, whatever the
// options, and a download stores only such a build with its signature; a download never
// stores a build made for another module. Keys and signatures are made by minisign.
#include "store/BirdFile.h"
#include "store/UpdateHistory.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/Minisign.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x2181F0EE;
constexpr const char* kSerialText = "2181F0EE";

std::string writeBird(const fs::path& path, const std::string& build,
                      const std::string& model = "TS-USBC", const std::string& serial = kSerialText,
                      bool serial_block = true) {
  test_bird::PeerBird bird;
  bird.build = build;
  bird.serial = serial;
  bird.model = model;
  bird.serial_block = serial_block;
  bird.firmware_bytes = 5064;
  return test_bird::writePeerBird(path, bird);
}

std::map<uint32_t, simmodule::Bytes> expectedMemory(const std::string& path) {
  BirdFile file(path.c_str());
  EXPECT_TRUE(file.ReplaceSerialNumber(kSerial));
  std::map<uint32_t, simmodule::Bytes> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] = simmodule::Bytes(block.data + 4, block.data + block.length);
  return out;
}

class SignedTool : public usbtest::UsbRackTest {
protected:
  void SetUp() override {
    usbtest::UsbRackTest::SetUp();
    if (IsSkipped()) return;
    if (!minisign::Available()) GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
    trusted_ = minisign::Generate(keys_.path(), "trusted");
    other_ = minisign::Generate(keys_.path(), "other");
    ASSERT_FALSE(trusted_.pub.empty());
    ASSERT_FALSE(other_.pub.empty());
    fs::create_directories(system_keys_);
  }

  // Trusts the key by putting it into the store's folder of trusted keys.
  void trust() const {
    fs::create_directories(home_ / "updater" / "trusted-keys");
    fs::copy_file(trusted_.pub, home_ / "updater" / "trusted-keys" / "factory.pub");
  }

  ToolResult run(const std::vector<std::string>& args, const std::string& signature_url = "") {
    // The system folder is the test's own (empty) folder, never the machine's.
    std::vector<std::pair<std::string, std::string>> env = {
        {"UPDATER_TRUSTED_KEYS_DIR", system_keys_.string()}};
    if (!signature_url.empty()) env.emplace_back("UPDATER_SIGNATURE_URL", signature_url);
    return RunUpdater(UPDATER_EXE, args, home_.string(), server_ ? server_->url() : "", 150, env);
  }

  fs::path deviceDir() const { return home_ / "updater" / kSerialText; }

  ScratchDir scratch_, keys_;
  const fs::path home_{scratch_.path()};
  const fs::path system_keys_{keys_.path() + "/system"};
  minisign::KeyPair trusted_, other_;
  std::unique_ptr<LocalUpdateServer> server_;
};

// One update from a file: how it is signed (or altered) and whether it goes through.
struct SignedRun {
  const char* name;
  bool trusted = true;           // the key is trusted
  bool sign = true;              // a signature lies beside the file
  bool by_other = false;         // signed by a key that is not trusted
  const char* comment = nullptr; // null: "build=4321 model=TS-USBC"
  bool change_byte = false;      // one byte of the file changed after signing
  bool edit_comment = false;     // the trusted comment rewritten after signing
  bool override = false;         // -OVERRIDE given
  bool updated = false;
  const char* reason = ""; // in the refusal
};

void PrintTo(const SignedRun& run, std::ostream* out) {
  *out << run.name;
}

class SignedUpdate : public SignedTool, public ::testing::WithParamInterface<SignedRun> {};

TEST_P(SignedUpdate, WritesOnlyWhatATrustedKeySigned) {
  const SignedRun& c = GetParam();
  addModule(kSerial);
  if (c.trusted) trust();
  const fs::path file = home_ / "new.bird";
  const std::string signature = file.string() + ".minisig";
  ASSERT_FALSE(writeBird(file, "4321").empty());
  if (c.sign) {
    ASSERT_TRUE(minisign::Sign(c.by_other ? other_ : trusted_, file.string(), signature,
                               c.comment ? c.comment : "build=4321 model=TS-USBC"));
  }
  if (c.change_byte) {
    std::string bytes = ReadFile(file.string());
    bytes[bytes.size() / 2] ^= 0x20;
    WriteFile(file.string(), bytes);
  }
  if (c.edit_comment) {
    std::string text = ReadFile(signature);
    const size_t at = text.find("model=TS-USBC");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "note=x ");
    WriteFile(signature, text);
  }
  // minisign's verdict on the same pair, where there is one.
  if (c.sign && c.trusted) {
    EXPECT_EQ(minisign::Verifies(trusted_.pub, file.string(), signature),
              !c.by_other && !c.change_byte && !c.edit_comment);
  }

  std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file.string()};
  if (c.override) args.push_back("-OVERRIDE");
  const ToolResult result = run(args);
  // The attempt is in the history, with the id of the key that signed the file.
  {
    UpdateHistory history;
    std::vector<HistoryRow> rows;
    std::string why;
    ASSERT_TRUE(history.Open((home_ / "updater" / UpdateHistory::FILE_NAME).string(), &why) &&
                history.List(0, 0, rows, &why))
        << why;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, c.updated ? HistoryResult::Updated : HistoryResult::Refused);
    EXPECT_EQ(rows[0].key_id,
              c.sign ? minisign::KeyId((c.by_other ? other_ : trusted_).pub) : std::string());
  }
  if (c.updated) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(file.string()));
    return;
  }
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Refusing " + file.string() + ": no valid signature by a trusted key"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  // The key id minisign shows for the key that signed, when there is a signature.
  if (c.sign) {
    const std::string id = minisign::KeyId((c.by_other ? other_ : trusted_).pub);
    EXPECT_NE(result.err.find("(key " + id + ")"), std::string::npos) << result.err;
  }
  // Nothing reached the module.
  EXPECT_TRUE(rack_->upgrade(0).memory().empty());
  EXPECT_TRUE(rack_->upgrade(0).loader().empty());
  EXPECT_EQ(rack_->report(0).reboots, 0);
  EXPECT_FALSE(fs::exists(deviceDir() / ".settings"));
}

const SignedRun kSignedRuns[] = {
    {"SignedAndTrusted", true, true, false, nullptr, false, false, false, true, ""},
    {"OneByteChanged", true, true, false, nullptr, true, false, false, false,
     "does not match the file"},
    {"SignedByAnotherKey", true, true, true, nullptr, false, false, false, false,
     "which is not trusted"},
    {"TrustedCommentEdited", true, true, false, nullptr, false, true, false, false,
     "the trusted comment was not signed"},
    {"CommentNamesAnotherBuild", true, true, false, "build=4322 model=TS-USBC", false, false, false,
     false, "names build 4322 but the file is build 4321"},
    {"CommentNamesAnotherModel", true, true, false, "build=4321 model=TS-IO4", false, false, false,
     false, "names model TS-IO4 but the file is for model TS-USBC"},
    {"NoSignature", true, false, false, nullptr, false, false, false, false,
     "new.bird.minisig not found"},
    {"OverrideWithABadSignature", true, true, false, nullptr, true, false, true, false,
     "does not match the file"},
    {"NoKeyTrusted", false, false, false, nullptr, false, false, false, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, SignedUpdate, ::testing::ValuesIn(kSignedRuns),
                         [](const ::testing::TestParamInfo<SignedRun>& info) {
                           return std::string(info.param.name);
                         });

// The server signs its builds; the signature is fetched from UPDATER_SIGNATURE_URL, stored
// beside the build, and checked again by the update that uses the stored build.
TEST_F(SignedTool, DownloadStoresTheSignatureAndTheUpdateChecksIt) {
  addModule(kSerial);
  trust();
  server_ = std::make_unique<LocalUpdateServer>(false, trusted_.key);
  server_->set_config(R"({"devices": {"2181F0EE": {
      "builds": {"99528558": "2.12.1"}, "current": "99528558", "firmware": "2.12.1"}}})");
  const fs::path served = home_ / "served.bird";
  server_->add_build(kSerialText, "99528558", writeBird(served, "99528558"));

  // Without the address of signatures nothing is stored.
  ToolResult result = run({"-G", "-d", kSerialText});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("UPDATER_SIGNATURE_URL is not set"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(deviceDir() / "99528558.bird"));

  result = run({"-G", "-U", "-d", kSerialText}, server_->signature_url());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const fs::path stored = deviceDir() / "99528558.bird";
  EXPECT_TRUE(minisign::Verifies(trusted_.pub, stored.string(), stored.string() + ".minisig"));
  EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(served.string()));
}

// A signature that fails, or none to be had, with a key trusted: the download stores
// nothing, and an update from the store refuses a stored build whose signature was lost.
TEST_F(SignedTool, DownloadWithoutAValidSignatureStoresNothing) {
  addModule(kSerial);
  trust();
  server_ = std::make_unique<LocalUpdateServer>(false, other_.key);
  server_->set_config(R"({"devices": {"2181F0EE": {
      "builds": {"99528558": "2.12.1"}, "current": "99528558", "firmware": "2.12.1"}}})");
  server_->add_build(kSerialText, "99528558", writeBird(home_ / "served.bird", "99528558"));

  ToolResult result = run({"-G", "-d", kSerialText}, server_->signature_url());
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Refusing build 99528558 (99528558.bird): no valid signature by a "
                            "trusted key (key "),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(deviceDir() / "99528558.bird"));
  EXPECT_FALSE(fs::exists(deviceDir() / "99528558.bird.minisig"));

  // A stored build without its signature is not installed either.
  fs::create_directories(deviceDir());
  WriteFile((deviceDir() / "99528558.bird").string(), ReadFile((home_ / "served.bird").string()));
  result = run({"-U", "-d", kSerialText, "-b", "99528558"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("99528558.bird.minisig not found"), std::string::npos) << result.err;
  EXPECT_TRUE(rack_->upgrade(0).memory().empty());
}

// A build made for another module is not stored: its descriptor names another serial number
// (and asks for none to be written in), or another model than the module on the bus.
TEST_F(SignedTool, DownloadRefusesABuildMadeForAnotherModule) {
  addModule(kSerial);
  server_ = std::make_unique<LocalUpdateServer>();
  server_->set_config(R"({"devices": {"2181F0EE": {
      "builds": {"1": "2.12.1", "2": "2.12.1", "3": "2.12.1"}, "current": "1",
      "firmware": "2.12.1"}}})");
  server_->add_build(kSerialText, "1",
                     writeBird(home_ / "1.bird", "1", "TS-USBC", "0BADF00D", false));
  server_->add_build(kSerialText, "2", writeBird(home_ / "2.bird", "2", "TS-IO4"));
  server_->add_build(kSerialText, "3",
                     writeBird(home_ / "3.bird", "3", "TS-USBC", kSerialText, false));

  ToolResult result = run({"-G", "-d", kSerialText, "-b", "1"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Build 1 is made for module 0BADF00D, not for module 2181F0EE"),
            std::string::npos)
      << result.err;
  result = run({"-G", "-d", kSerialText, "-b", "2"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Build 2 is made for model TS-IO4, not for module 2181F0EE, a TS-USBC"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(deviceDir() / "1.bird"));
  EXPECT_FALSE(fs::exists(deviceDir() / "2.bird"));
  result = run({"-L", "-d", kSerialText});
  EXPECT_EQ(result.out.find("TS-IO4"), std::string::npos) << result.out;

  // The module's own build, naming its serial number, is stored.
  result = run({"-G", "-d", kSerialText, "-b", "3"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(fs::exists(deviceDir() / "3.bird"));
}

} // namespace
