/*
 * Wraps stdio FILE streams in heap records that carry the open mode, the direction of the last
 * transfer and a check value, and maps stdio and errno failures to aErr codes. aFile_OpenChecked
 * builds a record, every other call first checks the handle's check value, and aFile_Close clears
 * it and frees the record. Reads and writes pass through sSwitchTo, so an append stream, opened
 * for update, gets the flush or reposition C requires between output and input. Seeking and size
 * queries reset the recorded direction, because their fseek already meets that rule.
 */
#include "link/unix_file.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Stored in every open record and cleared on close; sValid rejects any handle without it.
const uint16_t sFileCheck = 0xFEED;
// strnlen is given one more than this, so an overlong path is caught without scanning all of it.
const size_t sMaxPath = 4096;
} // namespace

struct aFileRecord {
  FILE* stream;
  uint32_t mode;
  int lastOp; // direction of the last transfer on an update stream
  uint16_t check;
};

namespace {

// lastOp is sOpNone after opening and after any seek, so the next transfer needs no flush or seek.
enum { sOpNone, sOpRead, sOpWrite };

bool sValid(aFileRef handle) {
  return handle != nullptr && handle->check == sFileCheck;
}
bool sCanRead(aFileRef handle) {
  return handle->mode == aFileModeRead || handle->mode == aFileModeAppend;
}
bool sCanWrite(aFileRef handle) {
  return handle->mode == aFileModeWrite || handle->mode == aFileModeAppend;
}

// An update stream ("ab+") must be flushed or repositioned between output and input.
bool sSwitchTo(aFileRef handle, int op) {
  bool ok = true;
  // Going from output to input needs a flush, and from input to output a seek; the same direction
  // twice, or a first transfer, needs neither. lastOp is updated even when the flush or seek
  // fails.
  if (handle->lastOp == sOpWrite && op == sOpRead)
    ok = fflush(handle->stream) == 0;
  else if (handle->lastOp == sOpRead && op == sOpWrite)
    ok = fseek(handle->stream, 0, SEEK_CUR) == 0;
  handle->lastOp = op;
  return ok;
}

} // namespace

bool aFile_Exists(const char* path) {
  if (path == nullptr || strnlen(path, sMaxPath + 1) > sMaxPath) return false;
  struct stat info;
  return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

namespace {

// What a failed fopen means to the caller.
aErr sOpenError(int error) {
  switch (error) {
  case ENOENT:
  case ENOTDIR:
    return aErrNotFound;
  case EACCES:
  case EPERM:
  case EROFS:
    return aErrPermission;
  case ENAMETOOLONG:
    return aErrFileNameLength;
  case ENOMEM:
    return aErrMemory;
  case EISDIR:
    return aErrMode;
  default:
    return aErrIO;
  }
}

} // namespace

aErr aFile_OpenChecked(const char* path, uint32_t mode, aFileRef* file) {
  if (file == nullptr) return aErrParam;
  *file = nullptr;
  // The mode check also keeps the index into sModes within its three entries.
  if (path == nullptr || path[0] == '\0' || mode > aFileModeAppend) return aErrParam;
  if (strnlen(path, sMaxPath + 1) > sMaxPath) return aErrFileNameLength;
  static const char* const sModes[] = {"rb", "wb", "ab+"};
  aFileRecord* record = new (std::nothrow) aFileRecord;
  if (record == nullptr) return aErrMemory;
  record->stream = fopen(path, sModes[mode]);
  if (record->stream == nullptr) {
    // errno is read before the delete, so the cause of the fopen failure is kept.
    const aErr err = sOpenError(errno);
    delete record;
    return err;
  }
  // Writes in "ab+" always go to the end; this seek puts the first read there too.
  if (mode == aFileModeAppend && fseek(record->stream, 0, SEEK_END) != 0) {
    fclose(record->stream);
    delete record;
    return aErrIO;
  }
  record->mode = mode;
  record->lastOp = sOpNone;
  record->check = sFileCheck;
  *file = record;
  return aErrNone;
}

aFileRef aFile_Open(const char* path, uint32_t mode) {
  aFileRef file = nullptr;
  aFile_OpenChecked(path, mode, &file);
  return file;
}

aErr aFile_Close(aFileRef* handle) {
  if (handle == nullptr) return aErrParam;
  aFileRef file = *handle;
  *handle = nullptr;
  // *handle is cleared before the check, so the caller's variable is null even for an invalid
  // handle.
  if (!sValid(file)) return aErrParam;
  int closed = fclose(file->stream);
  file->check = 0;
  delete file;
  return closed == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFileRef handle, void* buffer, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!sValid(handle) || buffer == nullptr) return aErrParam;
  if (!sCanRead(handle)) return aErrMode;
  if (!sSwitchTo(handle, sOpRead)) return aErrIO;
  size_t got = fread(buffer, 1, length, handle->stream);
  if (count != nullptr) *count = got;
  // A short read of at least one byte is aErrNone with the count set. Only a read of nothing gives
  // EOF or IO, told apart by the stream's error flag.
  if (got == 0 && length != 0) return ferror(handle->stream) ? aErrIO : aErrEOF;
  return aErrNone;
}

aErr aFile_Write(aFileRef handle, const void* data, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!sValid(handle) || data == nullptr) return aErrParam;
  if (!sCanWrite(handle)) return aErrMode;
  if (!sSwitchTo(handle, sOpWrite)) return aErrIO;
  size_t put = fwrite(data, 1, length, handle->stream);
  if (count != nullptr) *count = put;
  // A partial write still returns aErrNone; the caller compares *count with length.
  if (put == 0 && length != 0) return aErrIO;
  return aErrNone;
}

aErr aFile_ReadLine(aFileRef handle, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (!sValid(handle) || buffer == nullptr || size == 0) return aErrParam;
  buffer[0] = '\0';
  if (!sCanRead(handle)) return aErrMode;
  // fgets takes an int size; a larger buffer is simply used in part.
  int limit = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  if (!sSwitchTo(handle, sOpRead)) return aErrIO;
  if (fgets(buffer, limit, handle->stream) == nullptr) {
    buffer[0] = '\0';
    return ferror(handle->stream) ? aErrIO : aErrEOF;
  }
  size_t got = strlen(buffer);
  if (length != nullptr) *length = got;
  // A line that fills limit-1 characters without a newline did not fit. For size 4 and the line
  // abcdef, fgets stores abc, got is 3, and the result is aErrOverrun, with the rest left in the
  // stream. With size 1 no character fits, so a got of 0 also counts as an overrun.
  if (got == static_cast<size_t>(limit) - 1 && (got == 0 || buffer[got - 1] != '\n'))
    return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFileRef handle, const char* format, ...) {
  if (!sValid(handle) || format == nullptr) return aErrParam;
  if (!sCanWrite(handle)) return aErrMode;
  if (!sSwitchTo(handle, sOpWrite)) return aErrIO;
  va_list args;
  va_start(args, format);
  int written = vfprintf(handle->stream, format, args);
  va_end(args);
  return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFileRef handle, long offset, int origin) {
  if (!sValid(handle)) return aErrParam;
  long base;
  switch (origin) {
  case aSeekStart:
    base = 0;
    break;
  case aSeekCurrent:
    base = ftell(handle->stream);
    if (base < 0) return aErrIO;
    break;
  case aSeekEnd: {
    size_t size = 0;
    if (aFile_GetSize(handle, &size) != aErrNone) return aErrIO;
    base = static_cast<long>(size);
    break;
  }
  default:
    return aErrParam;
  }
  size_t size = 0;
  if (aFile_GetSize(handle, &size) != aErrNone) return aErrIO;
  // Guard the sum against overflow before comparing it with the file's extent.
  if ((offset < 0 && offset < -base) || (offset > 0 && offset > static_cast<long>(size) - base))
    return aErrRange;
  // For example, with a size of 100 and a current position of 90, offset 10 reaches the end and is
  // allowed, offset 11 gives aErrRange, and offset -91 also gives aErrRange.
  long target = base + offset;
  // The fseek below meets the flush-or-seek rule, so the next transfer needs no switch.
  handle->lastOp = sOpNone;
  if (fseek(handle->stream, target, SEEK_SET) != 0) return aErrIO;
  return aErrNone;
}

aErr aFile_GetSize(aFileRef handle, size_t* size) {
  if (size != nullptr) *size = 0;
  if (!sValid(handle) || size == nullptr) return aErrParam;
  // Saves the position, measures the size by seeking to the end, then goes back to the saved
  // position.
  long position = ftell(handle->stream);
  if (position < 0) return aErrIO;
  if (fseek(handle->stream, 0, SEEK_END) != 0) return aErrIO;
  long end = ftell(handle->stream);
  handle->lastOp = sOpNone;
  if (fseek(handle->stream, position, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

aErr aFile_GetPosition(aFileRef handle, size_t* position) {
  if (position != nullptr) *position = 0;
  if (!sValid(handle) || position == nullptr) return aErrParam;
  long at = ftell(handle->stream);
  if (at < 0) return aErrIO;
  *position = static_cast<size_t>(at);
  return aErrNone;
}

aErr aFile_SetUnbuffered(aFileRef handle) {
  if (!sValid(handle)) return aErrParam;
  if (!sCanWrite(handle)) return aErrMode;
  if (setvbuf(handle->stream, nullptr, _IONBF, 0) != 0) return aErrMode;
  return aErrNone;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (strnlen(path, sMaxPath + 1) > sMaxPath) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  switch (errno) {
  case ENOENT:
    return aErrNotFound;
  case EACCES:
  case EPERM:
    return aErrPermission;
  default:
    return aErrIO;
  }
}
