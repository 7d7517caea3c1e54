/*
 * Wraps a default pthread mutex and a copy of its identifier in a heap record, and maps pthread
 * error numbers to aErr codes. aMutex_Create allocates and initialises the record. aMutex_Destroy
 * frees it only after pthread_mutex_destroy succeeds, so a busy mutex keeps its handle.
 */
#include "link/unix_mutex.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>

namespace {
const size_t sIdentifierSize = 256;
}

struct aMutexRecord {
  pthread_mutex_t mutex;
  char identifier[sIdentifierSize];
};

aMutexRef aMutex_Create(const char* identifier) {
  size_t length = 0;
  if (identifier != nullptr) {
    length = strnlen(identifier, sIdentifierSize);
    // strnlen stops at 256, so a result of 256 leaves no room for the terminator: 255 characters
    // are the most that can be stored.
    if (length >= sIdentifierSize) return nullptr;
  }
  aMutexRecord* record = new (std::nothrow) aMutexRecord;
  if (record == nullptr) return nullptr;
  if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
    delete record;
    return nullptr;
  }
  // A null identifier has length 0 and is stored as an empty string.
  memcpy(record->identifier, identifier != nullptr ? identifier : "", length);
  record->identifier[length] = '\0';
  return record;
}

const char* aMutex_Identifier(aMutexRef handle) {
  return handle == nullptr ? nullptr : handle->identifier;
}

// The primitives themselves: the analysis cannot see through pthread calls, so it is off
// in these three (their declarations say what they do to the handle).
aErr aMutex_Lock(aMutexRef handle) NO_THREAD_SAFETY_ANALYSIS {
  if (handle == nullptr) return aErrParam;
  switch (pthread_mutex_lock(&handle->mutex)) {
  case 0:
    return aErrNone;
  case EINVAL:
    return aErrParam;
  case EDEADLK:
    return aErrDuplicate;
  default:
    return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutexRef handle) NO_THREAD_SAFETY_ANALYSIS {
  if (handle == nullptr) return aErrParam;
  switch (pthread_mutex_trylock(&handle->mutex)) {
  case 0:
    return aErrNone;
  case EINVAL:
    return aErrParam;
  case EBUSY:
    return aErrBusy;
  default:
    return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutexRef handle) NO_THREAD_SAFETY_ANALYSIS {
  if (handle == nullptr) return aErrParam;
  switch (pthread_mutex_unlock(&handle->mutex)) {
  case 0:
    return aErrNone;
  case EINVAL:
    return aErrParam;
  case EPERM:
    return aErrPermission;
  default:
    return aErrUnknown;
  }
}

aErr aMutex_Destroy(aMutexRef* handle) {
  if (handle == nullptr || *handle == nullptr) return aErrParam;
  // On any failure the record is not freed and *handle keeps its value.
  switch (pthread_mutex_destroy(&(*handle)->mutex)) {
  case 0:
    break;
  case EINVAL:
    return aErrParam;
  case EBUSY:
    return aErrBusy;
  case ENOMEM:
  case EAGAIN:
    return aErrResource;
  default:
    return aErrUnknown;
  }
  delete *handle;
  *handle = nullptr;
  return aErrNone;
}
