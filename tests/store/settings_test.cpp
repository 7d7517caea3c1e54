/*
 * Tests of KeyValueStore, a table of key=value lines kept in a settings file. They cover how
 * loading reads lines (trimming, first-column comments, a line-length bound, last occurrence wins)
 * and how the typed getters parse values and insert absent keys. They also cover when the changed
 * flag is set and UPDATED_TIME refreshed, and which entries Add refuses so that every stored one
 * reads back equal. Further tests check the byte order of saved keys, and that a save never
 * replaces an existing file it could not read nor leaves a half-written one. Each test works in
 * its own ScratchDir; where a resource limit or a change of user is needed, that part runs in a
 * forked child so the test process keeps its own.
 */
#include "store/KeyValueStore.h"

#include "StoreTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using storetest::Lines;
using storetest::Names;
using storetest::ScratchDir;

namespace {

using Entries = std::map<std::string, std::string>;

// The 24-character ctime form: "Fri Dec 11 02:15:10 2026".
bool IsTimeText(const std::string& text) {
  // Only the shape is checked, not that the date exists: the day of month is a blank or 1-3
  // followed by a digit, so both " 9" and "31" pass.
  static const std::regex form("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                               "[0-9]{4}");
  return text.size() == 24 && std::regex_match(text, form);
}

TEST(Settings, LoadingAMissingFileCreatesIt) {
  ScratchDir dir;
  std::string path = dir / ".settings";
  // Constructing with a path loads it; a missing file is written at once with the two time keys,
  // yet the table does not count as changed.
  KeyValueStore settings(path.c_str());
  EXPECT_FALSE(settings.Changed());
  EXPECT_EQ(settings.FilePath(), path);

  // CREATED_TIME comes before UPDATED_TIME, which is also their byte order ('C' before 'U').
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  // rfind(prefix, 0) == 0 tests that the line starts with the prefix; 13 is the length of both
  // "CREATED_TIME=" and "UPDATED_TIME=", so substr(13) is the time text.
  EXPECT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
  EXPECT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
  EXPECT_TRUE(IsTimeText(lines[0].substr(13))) << lines[0];
  EXPECT_TRUE(IsTimeText(lines[1].substr(13))) << lines[1];
  // A null default still returns the stored value when the key is present.
  EXPECT_EQ(settings.GetString("CREATED_TIME", nullptr), lines[0].substr(13));
}

TEST(Settings, ReadingRules) {
  ScratchDir dir;
  // The 3000-byte value makes a line far past the longest line the reader accepts, to show that it
  // is dropped whole and the reader picks up again at the next line.
  const std::string longLine = "LONG=" + std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  };
  // Worked bound: "L=" plus 2044 bytes plus the newline is 2047 bytes, the longest line kept; with
  // 2045 bytes the line is dropped and "B=2" after it still reads. The zero-byte case builds its
  // string with an explicit length of 13 so the NUL and "junk" stay in the text.
  const Case cases[] = {
      {"last occurrence wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"white space around key and value", "  KEY  =  some value  \n", {{"KEY", "some value"}}},
      {"further equals signs belong to the value", "URL=a=b\n", {{"URL", "a=b"}}},
      {"comment", "#X=1\nY=2\n", {{"Y", "2"}}},
      {"hash after white space is a key", " #X=1\n", {{"#X", "1"}}},
      {"empty value", "k=\n", {{"k", ""}}},
      // "=" alone would give the empty key: only the length rule skips it.
      {"two-character line", "=\nj=\n", {{"j", ""}}},
      {"carriage return", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"tab and vertical space", "\tA\t=\v1\f\n", {{"A", "1"}}},
      {"no equals sign", "nothing here\n   \nB=2\n", {{"B", "2"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"line longer than the buffer is skipped",
       "A=1\n" + longLine + "B=2\n",
       {{"A", "1"}, {"B", "2"}}},
      {"longest line that fits",
       "L=" + std::string(2044, 'y') + "\n",
       {{"L", std::string(2044, 'y')}}},
      {"one byte too long", "L=" + std::string(2045, 'y') + "\nB=2\n", {{"B", "2"}}},
      {"zero byte ends the line", std::string("A=1\0junk\nB=2\n", 13), {{"A", "1"}, {"B", "2"}}},
      {"empty key", "=v\n", {{"", "v"}}},
  };
  // Each case is read twice, from a file and through LoadText with an explicit length, so both
  // paths must apply the same rules; neither marks the table changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    WriteFile(path, c.text);
    KeyValueStore settings(path.c_str());
    EXPECT_EQ(settings.Entries(), c.entries);
    EXPECT_FALSE(settings.Changed());

    // A default-constructed table has no file behind it.
    KeyValueStore fromText;
    fromText.LoadText(c.text.data(), c.text.size());
    EXPECT_EQ(fromText.Entries(), c.entries);
  }
}

TEST(Settings, LoadingKeepsEntriesAlreadyHeld) {
  ScratchDir dir;
  std::string path = dir / "s";
  WriteFile(path, "B=new\n");
  KeyValueStore settings;
  settings.Add("A", "kept");
  settings.Add("B", "old");
  // Load merges into what is held: a key the file has takes the file's value, a key it lacks
  // stays, and the merge is not a change even though B's value differs.
  settings.Load(path.c_str());
  EXPECT_EQ(settings.Entries(), (Entries{{"A", "kept"}, {"B", "new"}}));
  EXPECT_FALSE(settings.Changed());
}

TEST(Settings, TypedValues) {
  KeyValueStore settings;
  settings.AddHex("hex", 255);
  settings.Add("double", 1.5);
  settings.Add("int", -3);
  // AddHex writes "0x" and eight upper-case digits; the double is written with six decimals.
  EXPECT_STREQ(settings["hex"], "0x000000FF");
  EXPECT_STREQ(settings["double"], "1.500000");
  EXPECT_STREQ(settings["int"], "-3");

  struct Case {
    const char* value;
    int asInt;
    unsigned asHex;
    bool asBool;
    double asDouble;
  };
  // Each getter parses the leading text and stops at the first character it cannot use. GetInt
  // reads decimal, so "12345.bird" gives 12345 and "0x10" gives 0, and GetHex reads everything as
  // hexadecimal, so "10" gives 16. GetBOOL is true only for a nonzero decimal number, and
  // GetDouble takes "0x10" as 16. Results are cut to 32 bits: "-7" as hex is 0xFFFFFFF9, and
  // "4294967295" gives -1 as int and keeps its low eight hex digits as hex.
  const Case cases[] = {
      {"0x10", 0, 16, false, 16.0},
      {"10", 10, 16, true, 10.0},
      {"12345.bird", 12345, 0x12345, true, 12345.0},
      {"abc", 0, 0xABC, false, 0.0},
      {"-7", -7, 0xFFFFFFF9, true, -7.0},
      {"4294967295", -1, 0x94967295, true, 4294967295.0},
      {"42 x", 42, 0x42, true, 42.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Add replaces "v" each round, so each case reads only its own value; the defaults 99 and true
    // never come back because the key exists.
    settings.Add("v", c.value);
    EXPECT_EQ(settings.GetInt("v", 99), c.asInt);
    EXPECT_EQ(settings.GetHex("v", 99), c.asHex);
    EXPECT_EQ(settings.GetBOOL("v", true), c.asBool);
    EXPECT_DOUBLE_EQ(settings.GetDouble("v", 99), c.asDouble);
  }
  // A build number above the int range comes back whole through the unsigned cast.
  settings.Add("LATEST_DOWNLOAD", "4000000000.bird");
  // 4000000000 is above INT_MAX; the parse wraps instead of clamping, so casting the int back to
  // unsigned restores the build number.
  EXPECT_EQ(unsigned(settings.GetInt("LATEST_DOWNLOAD", 0)), 4000000000u);

  // An empty value gives the default.
  settings.Add("empty", "");
  EXPECT_EQ(settings.GetInt("empty", 5), 5);
  EXPECT_EQ(settings.GetHex("empty", 6), 6u);
  // Unlike the numeric getters, GetString returns the stored empty string rather than its default;
  // operator[] tells a present empty value ("") from an absent key (nullptr).
  EXPECT_EQ(settings.GetString("empty", "default"), "");
  EXPECT_STREQ(settings["empty"], "");
  EXPECT_EQ(settings["absent"], nullptr);
}

TEST(Settings, NumericGettersAddAbsentKeys) {
  ScratchDir dir;
  std::string path = dir / "s";
  WriteFile(path, "A=1\n");
  KeyValueStore settings(path.c_str());

  // GetString never inserts: with either default the key stays absent, and a null default reads as
  // "".
  EXPECT_EQ(settings.GetString("S", "dflt"), "dflt");
  EXPECT_EQ(settings.GetString("S", nullptr), "");
  EXPECT_EQ(settings["S"], nullptr);

  // GetInt on an absent key inserts it with an empty value, not with the default, and does not set
  // Changed.
  EXPECT_EQ(settings.GetInt("K", 42), 42);
  EXPECT_FALSE(settings.Changed());
  EXPECT_STREQ(settings["K"], "");
  // Save without a path writes back to the loaded file; since the table is unchanged no
  // UPDATED_TIME is added, and the inserted key still appears as "K=".
  ASSERT_TRUE(settings.Save());
  EXPECT_EQ(ReadFile(path), "A=1\nK=\n");
}

TEST(Settings, ChangedFlagAndUpdateTime) {
  ScratchDir dir;
  std::string path = dir / "s";
  WriteFile(path, "UPDATED_TIME=old\nX=1\n");

  KeyValueStore same(path.c_str());
  same.Add("X", "1");
  std::string value("1");
  // The same value given as const char* or as std::string is no change.
  same.Add("X", value);
  EXPECT_FALSE(same.Changed());
  ASSERT_TRUE(same.Save());
  // Saving an unchanged table leaves the bytes as they were, the old UPDATED_TIME included.
  EXPECT_EQ(ReadFile(path), "UPDATED_TIME=old\nX=1\n");

  KeyValueStore different(path.c_str());
  different.Add("X", 2);
  // The int 2 over the string "1" is a change; Save clears the flag and writes a fresh
  // UPDATED_TIME in ctime form.
  EXPECT_TRUE(different.Changed());
  ASSERT_TRUE(different.Save());
  EXPECT_FALSE(different.Changed());
  KeyValueStore reread(path.c_str());
  EXPECT_EQ(reread.GetString("X", nullptr), "2");
  EXPECT_TRUE(IsTimeText(reread.GetString("UPDATED_TIME", nullptr)));

  // An empty value under an absent key creates it without a change; Clear and copying
  // another table are changes.
  KeyValueStore table;
  table.Add("new", "");
  EXPECT_FALSE(table.Changed());
  KeyValueStore other;
  table.Add(other);
  EXPECT_FALSE(table.Changed());
  other.Add("new", "");
  // A change even though other's one entry equals what table already holds.
  table.Add(other);
  EXPECT_TRUE(table.Changed());
  KeyValueStore cleared;
  // Clear sets the flag even on a table that was already empty.
  cleared.Clear();
  EXPECT_TRUE(cleared.Changed());
}

// Whatever Add takes comes back the same after a save and a load; what would not is refused.
TEST(Settings, AddedEntriesReadBackEqualOrAreRefused) {
  ScratchDir dir;
  // With a one-character key the line is "k=", the value and a newline, LINE_BUFFER - 1 bytes in
  // all; one more value byte makes the line too long to read back, so Add must refuse it.
  const std::string longest(KeyValueStore::LINE_BUFFER - 4, 'v'); // "k=" + value + "\n"
  struct Row {
    const char* what;
    const char* key;
    std::string value;
    bool stored;
  };
  // Add refuses what the reader would not give back unchanged: keys that are empty, start with
  // '#', hold '=' or a line break, or have white space at either end; values with white space at
  // either end, a line break or a zero byte; and a line past the buffer.
  const Row rows[] = {
      {"plain", "KEY", "value", true},
      {"empty value", "k", "", true},
      {"equals sign in the value", "URL", "a=b", true},
      {"white space inside key and value", "two words", "a\tb c", true},
      {"hash inside the key", "a#b", "#1", true},
      {"bytes above 127", "\xC3\xA9t\xC3\xA9", "\xFF", true},
      {"longest line that fits", "k", longest, true},
      {"one byte too long", "k", longest + "v", false},
      {"empty key", "", "1", false},
      {"leading blank in the key", " KEY", "1", false},
      {"trailing blank in the key", "KEY ", "1", false},
      {"trailing tab in the key", "KEY\t", "1", false},
      {"leading vertical tab in the key", "\vKEY", "1", false},
      {"key of blanks", "   ", "1", false},
      {"leading hash", "#KEY", "1", false},
      {"equals sign in the key", "a=b", "1", false},
      {"line feed in the key", "a\nb", "1", false},
      {"carriage return in the key", "a\rb", "1", false},
      {"leading blank in the value", "k", " 1", false},
      {"trailing blank in the value", "k", "1 ", false},
      {"trailing form feed in the value", "k", "1\f", false},
      {"line feed in the value", "k", "a\nINJECTED=1", false},
      {"carriage return in the value", "k", "x\r", false},
      {"zero byte in the value", "k", std::string("a\0b", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = dir / "s";
    // Removing the previous row's file makes each reread see only this row's save.
    remove(path.c_str());
    KeyValueStore settings;
    std::string value = row.value;
    // The std::string overload goes first since only it can carry a zero byte; the const char*
    // overload must give the same answer wherever the value has none.
    EXPECT_EQ(settings.Add(row.key, value), row.stored);
    if (row.value.find('\0') == std::string::npos) {
      EXPECT_EQ(settings.Add(row.key, row.value.c_str()), row.stored);
    }
    // A refused Add leaves the table empty and unchanged.
    if (!row.stored) {
      EXPECT_TRUE(settings.Entries().empty());
      EXPECT_FALSE(settings.Changed());
      continue;
    }
    ASSERT_TRUE(settings.Save(path.c_str()));
    KeyValueStore reread(path.c_str());
    EXPECT_EQ(reread.GetString(row.key, "absent"), row.value);
    // The whole reread table must equal the saved one, not only the row's key.
    EXPECT_EQ(reread.Entries(), settings.Entries());
  }

  KeyValueStore settings;
  // A null key or value is refused, and the int, double and hex overloads apply the same key
  // rules.
  EXPECT_FALSE(settings.Add(nullptr, "1"));
  EXPECT_FALSE(settings.Add("k", static_cast<const char*>(nullptr)));
  EXPECT_FALSE(settings.Add(" i", 1));
  EXPECT_FALSE(settings.Add("#d", 1.5));
  EXPECT_FALSE(settings.AddHex("", 1));
  // The inserting getters do not add a key the file could not hold either.
  for (const char* key : {"", " K", "K ", "#K", "a=b", "a\nb"}) {
    // Each getter returns its default, and since none inserts, the table stays empty.
    EXPECT_EQ(settings.GetInt(key, 3), 3);
    EXPECT_EQ(settings.GetHex(key, 4), 4u);
    EXPECT_FALSE(settings.GetBOOL(key, false));
    EXPECT_EQ(settings.GetDouble(key, 5.0), 5.0);
  }
  EXPECT_TRUE(settings.Entries().empty());
}

// Keys that only the reader makes survive a save: " #X=1" and " = 2" come back as "#X" and
// the empty key.
TEST(Settings, KeysTheReaderMakesSurviveASave) {
  ScratchDir dir;
  std::string path = dir / "s";
  WriteFile(path, " #X=1\n = 2\nA=3\n");
  KeyValueStore settings(path.c_str());
  const Entries expected = {{"#X", "1"}, {"", "2"}, {"A", "3"}};
  ASSERT_EQ(settings.Entries(), expected);
  // Keys the reader made are read by the getters like any other.
  EXPECT_EQ(settings.GetInt("#X", 0), 1);
  EXPECT_EQ(settings.GetInt("", 0), 2);
  // Save writes these keys even though Add would refuse them, and each comes back on reread.
  ASSERT_TRUE(settings.Save());
  KeyValueStore reread(path.c_str());
  EXPECT_EQ(reread.Entries(), expected);

  // A saved line of just "=" would fall to the reader's length rule, so the empty key with an
  // empty value must be written in a form the reader keeps.
  WriteFile(path, " = \n");
  KeyValueStore empty(path.c_str());
  ASSERT_EQ(empty.Entries(), (Entries{{"", ""}}));
  ASSERT_TRUE(empty.Save());
  EXPECT_EQ(KeyValueStore(path.c_str()).Entries(), (Entries{{"", ""}}));
}

// Keys are saved sorted by bytes: upper case before lower case, "LAST" before "LATEST" since 'S'
// is below 'T', and bytes above 127 last. The UPDATED_TIME added by the save takes its place among
// them, and there is no CREATED_TIME since no file was loaded.
TEST(Settings, KeysAreWrittenInByteOrder) {
  ScratchDir dir;
  std::string path = dir / "s";
  KeyValueStore settings;
  settings.Add("lower", "5");
  settings.Add("LATEST_DOWNLOAD", "99528558.bird");
  settings.Add("Zed", "4");
  settings.Add("\xC3\xA9t\xC3\xA9", "6");
  settings.Add("LAST_DOWNLOAD_DATE", "Fri Dec 11 02:15:10 2026");
  ASSERT_TRUE(settings.Save(path.c_str()));
  std::vector<std::string> keys;
  for (const std::string& line : Lines(ReadFile(path)))
    keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{"LAST_DOWNLOAD_DATE", "LATEST_DOWNLOAD", "UPDATED_TIME",
                                            "Zed", "lower", "\xC3\xA9t\xC3\xA9"}));

  KeyValueStore reread(path.c_str());
  EXPECT_EQ(reread.GetInt("LATEST_DOWNLOAD", 0), 99528558);
  // Equality with the reread table shows that the save also put UPDATED_TIME into the table
  // itself.
  EXPECT_EQ(reread.Entries(), settings.Entries());
}

TEST(Settings, SaveWithoutAnyPathWritesTheDefaultFile) {
  ScratchDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  // With no path, the file goes into the current directory; the previous directory is restored
  // before any check so that a failure cannot leave later tests running in the scratch directory.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeyValueStore settings;
  settings.Add("A", "1");
  bool saved = settings.Save(nullptr);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(saved);
  // The default name becomes the table's path.
  EXPECT_EQ(settings.FilePath(), ".settings");
  EXPECT_EQ(Lines(ReadFile(dir / ".settings")).front(), "A=1");
}

// What is at `path`: its kind, and the content of a file or the target of a link.
std::string Describe(const std::string& path) {
  struct stat info;
  // lstat reports a link itself, not its target.
  if (lstat(path.c_str(), &info) != 0) return "absent";
  if (S_ISDIR(info.st_mode)) return "directory";
  if (S_ISLNK(info.st_mode)) {
    char target[256] = "";
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    // readlink does not terminate its text, so its length builds the string; a failed call (-1)
    // gives an empty target.
    return "link to " + std::string(target, n > 0 ? size_t(n) : 0);
  }
  // The permission bits appear in decimal, so mode 0644 shows as "420"; the same text before and
  // after shows that nothing was touched.
  return "file " + std::to_string(info.st_mode & 07777) + ": " + ReadFile(path);
}

// Loads `path`, changes the table and saves it back; true when the save was refused.
bool SaveIsRefused(const std::string& path) {
  // The trace of DEBUG_Attributes is captured so the refusal message can be matched exactly for
  // this path. A save that fails without that message is reported by the EXPECT. True only when
  // the save failed, the message was logged and the table still holds its change.
  LogCapture trace(DEBUG_Attributes);
  KeyValueStore settings(path.c_str());
  settings.Add("NEW", "1");
  bool saved = settings.Save();
  std::string text = trace.take();
  bool explained = text.find("Attibutes: Error - not replacing attributes file '" + path +
                             "': it exists but could not be read\n") != std::string::npos;
  EXPECT_TRUE(saved || explained) << text;
  return !saved && explained && settings.Changed();
}

// A settings file that exists but cannot be read is never replaced: its entries would be
// lost. Each row is a way for a path to exist and not be readable, also for root.
TEST(Settings, ExistingFileThatCannotBeReadIsNotReplaced) {
  ScratchDir dir;
  struct Row {
    const char* what;
    std::function<bool(const std::string&)> make;
  };
  const Row rows[] = {
      {"directory (reading fails)",
       [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
      {"link to itself (opening fails)",
       [](const std::string& p) { return symlink(".settings", p.c_str()) == 0; }},
      // Opens, then the first read fails with an I/O error.
      {"link to a file whose reads fail",
       [](const std::string& p) { return symlink("/proc/self/mem", p.c_str()) == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row's index (&row - rows) names a fresh subdirectory, so rows never see each other's
    // files.
    std::string sub = dir / std::to_string(&row - rows);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/.settings";
    ASSERT_TRUE(row.make(path));
    std::string before = Describe(path);
    EXPECT_TRUE(SaveIsRefused(path));
    EXPECT_EQ(Describe(path), before);
    // Only the settings path is left in the directory: no temporary file remains beside it.
    EXPECT_EQ(Names(sub), std::vector<std::string>{".settings"});
  }

  // A file without read permission. Root reads any file, so as root the check runs in a child
  // that has become an unprivileged user; the directory lets that user write beside the file,
  // so only the refusal keeps the file.
  std::string sub = dir / "locked";
  ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
  // chmod repeats the mode because mkdir's mode is cut by the umask; the parent gets 0755 so that
  // another user can pass through it.
  ASSERT_EQ(chmod(sub.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string path = sub + "/.settings";
  WriteFile(path, "A=1\n");
  // Mode 0 removes every permission, for the owner too.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  if (geteuid() != 0) {
    EXPECT_TRUE(SaveIsRefused(path));
  } else {
    const uid_t nobody = 65534;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Groups and gid are dropped before setuid, since afterwards the process could no longer
      // change them; exit 2 marks a child that could not drop privilege.
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      if (access(path.c_str(), R_OK) == 0) _exit(3); // still privileged: nothing shown
      _exit(SaveIsRefused(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Read permission is restored to show that the content is unchanged and to let the directory be
  // cleaned up.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(path), "A=1\n");
  EXPECT_EQ(Names(sub), std::vector<std::string>{".settings"});

  // Once readable again, the file is loaded and saved as usual.
  KeyValueStore settings(path.c_str());
  settings.Add("B", "2");
  EXPECT_TRUE(settings.Save());
  EXPECT_EQ(KeyValueStore(path.c_str()).GetString("A", nullptr), "1");
}

TEST(Settings, FailedSaveLeavesTheOldFileWhole) {
  ScratchDir dir;
  std::string path = dir / ".settings";
  const std::string old = "A=1\nB=2\n";
  WriteFile(path, old);

  // A full disk: the child may write only a few bytes to any file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past the limit raises SIGXFSZ, which would kill the child; ignored, the write fails
    // with an error instead. The old text is 8 bytes, equal to the limit, so loading it is
    // unaffected while the 200-byte value makes the new file too big.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    KeyValueStore settings(path.c_str());
    settings.Add("C", std::string(200, 'c').c_str());
    bool saved = settings.Save();
    // Exit 0 only when the save failed and the table still counts as changed; the parent then
    // checks the old file byte for byte and that no other file was left.
    _exit(!saved && settings.Changed() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{".settings"});

  // A directory that does not exist: nothing is created, the table keeps its change.
  KeyValueStore settings;
  settings.Add("A", "1");
  // A parent directory that does not exist is not created, and the table keeps its change.
  EXPECT_FALSE(settings.Save((dir / "missing/.settings").c_str()));
  EXPECT_TRUE(settings.Changed());
  EXPECT_FALSE(storetest::Exists(dir / "missing"));
}

} // namespace
