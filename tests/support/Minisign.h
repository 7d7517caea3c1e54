#pragma once
// Keys and signatures made by Debian's minisign, the independent maker and judge of the
// signatures the tool checks. Keys have no password (-W); everything lives in a folder the
// test owns.

#include "tests/support/RunTool.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace minisign {

constexpr const char* kProgram = "/usr/bin/minisign";

inline bool Available() {
  return access(kProgram, X_OK) == 0;
}

// A key pair NAME.pub and NAME.key in `dir`.
struct KeyPair {
  std::string pub;
  std::string key;
};

// Makes a key pair; the paths are empty when minisign failed.
inline KeyPair Generate(const std::string& dir, const std::string& name) {
  KeyPair pair{dir + "/" + name + ".pub", dir + "/" + name + ".key"};
  const ToolResult made =
      RunTool({kProgram, "-G", "-W", "-f", "-p", pair.pub, "-s", pair.key}, {{"HOME", dir}});
  if (made.status != 0) return {};
  return pair;
}

// Signs `file` into `signature` with the trusted comment `comment`; `legacy` makes the
// signature of the file itself rather than of its hash. True on success.
inline bool Sign(const KeyPair& pair, const std::string& file, const std::string& signature,
                 const std::string& comment, bool legacy = false) {
  std::vector<std::string> args = {kProgram, "-S", "-s",      pair.key, "-m",
                                   file,     "-x", signature, "-t",     comment};
  if (legacy) args.insert(args.begin() + 2, "-l");
  return RunTool(args).status == 0;
}

// The key id of the public key file `pub` as its comment shows it (minisign leaves out
// leading zeros), as 16 upper-case hex digits; empty when the comment has none.
inline std::string KeyId(const std::string& pub) {
  std::ifstream in(pub);
  std::string comment;
  std::getline(in, comment);
  const std::string marker = "public key ";
  const size_t at = comment.find(marker);
  if (at == std::string::npos) return {};
  const unsigned long long id = std::stoull(comment.substr(at + marker.size()), nullptr, 16);
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", id);
  return text;
}

// minisign's own verdict on `signature` of `file` by the key `pub`.
inline bool Verifies(const std::string& pub, const std::string& file,
                     const std::string& signature) {
  return RunTool({kProgram, "-V", "-q", "-p", pub, "-m", file, "-x", signature}).status == 0;
}

} // namespace minisign
