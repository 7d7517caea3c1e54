#include "store/KeyValueStore.h"

#include "app/Log.h"
#include "link/unix_file.h"
#include "store/AtomicFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

bool IsSpace(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether "key=value" written as one line reads back as exactly this key and value. The reader
// splits a line at its first "=", ends it at a line break or a zero byte, skips comment lines
// and lines shorter than three characters, trims white space around key and value, and skips
// lines that do not fit its buffer.
bool Storable(const char* key, const std::string& value, const char** why) {
  if (key == nullptr) {
    *why = "no key";
    return false;
  }
  size_t keyLength = strlen(key);
  if (keyLength == 0) {
    *why = "empty key";
    return false;
  }
  if (strpbrk(key, "=\r\n") != nullptr) {
    *why = "key holds \"=\" or a line break";
    return false;
  }
  if (key[0] == '#') {
    *why = "key starts with \"#\"";
    return false;
  }
  if (IsSpace(key[0]) || IsSpace(key[keyLength - 1])) {
    *why = "white space at the start or end of the key";
    return false;
  }
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    *why = "value holds a line break or a zero byte";
    return false;
  }
  if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) {
    *why = "white space at the start or end of the value";
    return false;
  }
  // The line with its "=" and newline must fit the reader's buffer.
  if (keyLength + value.size() + 2 >= KeyValueStore::LINE_BUFFER) {
    *why = "line too long";
    return false;
  }
  return true;
}

bool StorableKey(const char* key) {
  const char* why = nullptr;
  return Storable(key, std::string(), &why);
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

std::string KeyValueStore::TimeText() {
  time_t now = time(nullptr);
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) return std::string();
  std::string result(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
    result.pop_back();
  return result;
}

void KeyValueStore::Load(const char* path) {
  if (path == nullptr) return;
  aFileRef handle = aFile_Open(path, aFileModeRead);
  if (handle == nullptr) {
    int openError = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path,
             openError);
    // Create the file only when there is none: a file that exists but cannot be read right now
    // must not be replaced by an empty one.
    struct stat info;
    bool absent = stat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (absent) {
      Add(CREATED_TIME, TimeText().c_str());
      Save(path);
    } else {
      unreadable_path = path;
    }
    file_path = path;
    changed = false;
    return;
  }
  file_path = path;
  changed = false;
  if (unreadable_path == path) unreadable_path.clear();

  std::string text;
  char chunk[4096];
  for (;;) {
    size_t count = 0;
    aErr err = aFile_Read(handle, chunk, sizeof(chunk), &count);
    if (err != aErrNone) {
      if (err != aErrEOF) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) reading attributes file: '%s'\n",
                 int(err), path);
        // Entries after the failure are not known: the file must not be replaced by a table
        // that lacks them.
        unreadable_path = path;
        // Keep only whole lines of what was read before the failure.
        size_t lastLine = text.find_last_of('\n');
        text.resize(lastLine == std::string::npos ? 0 : lastLine + 1);
      }
      break;
    }
    text.append(chunk, count);
  }
  aFile_Close(&handle);
  LoadText(text.data(), text.size());
}

void KeyValueStore::LoadText(const char* text, size_t length) {
  if (text == nullptr) return;
  size_t position = 0;
  while (position < length) {
    const void* newline = memchr(text + position, '\n', length - position);
    size_t end = newline != nullptr ? size_t(static_cast<const char*>(newline) - text) + 1 : length;
    size_t lineLength = end - position;
    if (lineLength < LINE_BUFFER)
      ReadLine(text + position, lineLength);
    else
      Log::log(DEBUG_Attributes, "Attibutes: skipping a line of %zu characters in '%s'\n",
               lineLength, file_path.c_str());
    position = end;
  }
}

void KeyValueStore::ReadLine(const char* line, size_t length) {
  // A line is text: it ends at a zero byte.
  length = strnlen(line, length);
  if (length < 3) return;
  if (line[0] == '#') return;
  size_t start = 0;
  while (start < length && IsSpace(line[start]))
    start++;
  const void* equals = memchr(line + start, '=', length - start);
  if (equals == nullptr) return; // no key and value on this line
  size_t keyEnd = size_t(static_cast<const char*>(equals) - line);
  size_t valueStart = keyEnd + 1;
  while (keyEnd > start && IsSpace(line[keyEnd - 1]))
    keyEnd--;
  while (valueStart < length && IsSpace(line[valueStart]))
    valueStart++;
  size_t valueEnd = length;
  while (valueEnd > valueStart && IsSpace(line[valueEnd - 1]))
    valueEnd--;
  entries[std::string(line + start, keyEnd - start)] =
      std::string(line + valueStart, valueEnd - valueStart);
}

bool KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    file_path = path;
  } else if (file_path.empty()) {
    file_path = DEFAULT_FILE;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             file_path.c_str());
  }
  // A file that exists but could not be read holds entries this table lacks.
  if (!unreadable_path.empty() && unreadable_path == file_path) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - not replacing attributes file '%s': it exists but could not be "
             "read\n",
             file_path.c_str());
    return false;
  }
  if (changed) Add(UPDATED_TIME, TimeText().c_str());

  std::string content = Text();
  // The file is replaced whole: a failed write leaves the previous file as it was.
  if (WriteFileAtomic(file_path.c_str(), content.data(), content.size()) != aErrNone) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             file_path.c_str(), errno);
    return false;
  }
  changed = false;
  return true;
}

std::string KeyValueStore::Text() const {
  std::string content;
  for (const auto& entry : entries) {
    // Keys that only the reader makes (Add refuses them): one read from " #X=1" starts with
    // "#", and one read from " = " is empty. A leading blank makes their lines read back as
    // the same key instead of as a comment or a line too short to read.
    if (entry.first.empty() || entry.first[0] == '#') content += ' ';
    content += entry.first;
    content += '=';
    content += entry.second;
    content += '\n';
  }
  return content;
}

bool KeyValueStore::Store(const char* key, const std::string& value) {
  const char* why = "";
  if (!Storable(key, value, &why)) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - refusing key '%s': %s\n",
             key != nullptr ? key : "(null)", why);
    return false;
  }
  std::string& slot = entries[key];
  if (slot != value) changed = true;
  slot = value;
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) {
  if (value == nullptr) return false;
  return Store(key, std::string(value));
}

bool KeyValueStore::Add(const char* key, std::string& value) {
  return Store(key, value);
}

bool KeyValueStore::Add(const char* key, int value) {
  char text[32];
  snprintf(text, sizeof(text), "%d", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  snprintf(text, sizeof(text), "%f", value);
  return Store(key, text);
}

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) {
    if (!entries.empty()) changed = true;
    return true;
  }
  for (const auto& entry : other.entries) {
    entries[entry.first] = entry.second;
    changed = true;
  }
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  changed = true;
  return true;
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  if (key != nullptr) {
    auto found = entries.find(key);
    if (found != entries.end()) return found->second;
  }
  return defaultValue != nullptr ? std::string(defaultValue) : std::string();
}

namespace {

// The numeric getters' inserting lookup: an absent key is added with an empty value (a key
// the file could not hold is not added). Null when there is no value to convert.
const char* NumericText(std::map<std::string, std::string>& entries, const char* key) {
  if (key == nullptr) return nullptr;
  auto found = entries.find(key);
  if (found == entries.end()) {
    if (!StorableKey(key)) return nullptr;
    found = entries.emplace(key, std::string()).first;
  }
  return found->second.empty() ? nullptr : found->second.c_str();
}

} // namespace

int KeyValueStore::GetInt(const char* key, int defaultValue) {
  const char* text = NumericText(entries, key);
  // As atoi: a number beyond the int range keeps its low 32 bits, so an unsigned build
  // number read through here comes back whole when cast to unsigned.
  return text != nullptr ? int(strtol(text, nullptr, 10)) : defaultValue;
}

unsigned KeyValueStore::GetHex(const char* key, unsigned defaultValue) {
  const char* text = NumericText(entries, key);
  return text != nullptr ? unsigned(strtol(text, nullptr, 16)) : defaultValue;
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const char* text = NumericText(entries, key);
  return text != nullptr ? int(strtol(text, nullptr, 10)) != 0 : defaultValue;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const char* text = NumericText(entries, key);
  return text != nullptr ? strtod(text, nullptr) : defaultValue;
}

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  auto found = entries.find(key);
  return found != entries.end() ? found->second.c_str() : nullptr;
}
