#pragma once
/// @file
/// Default (non-recursive) POSIX mutexes behind a handle.

#include "link/aError.h"
#include "link/aThreadAnnotations.h"

/// Each handle is a lock for the thread-safety analysis: fields guarded by one are marked
/// GUARDED_BY(handle). The analysis takes a lock call on a handle as holding it, so a caller
/// checks that the handle exists before locking (a null handle locks nothing).
/// The analysis reads a TryLock result only as a truth value or compared with 0
/// (`if (aMutex_TryLock(m) == 0)`), not compared with aErrNone.
typedef struct CAPABILITY("mutex") aMutexRecord* aMutexRef;

/// A new mutex, or null. `identifier` may be null; it must be shorter than 256 characters.
aMutexRef aMutex_Create(const char* identifier);
/// The stored identifier (empty when none was given); null for a null handle.
const char* aMutex_Identifier(aMutexRef handle);

/// Locks the mutex, waiting for it. aErrParam for a null handle; aErrDuplicate when the
/// calling thread holds it already.
aErr aMutex_Lock(aMutexRef handle) ACQUIRE(handle);
/// Locks the mutex when it is free: aErrNone; aErrBusy when another holds it; aErrParam for
/// a null handle.
aErr aMutex_TryLock(aMutexRef handle) TRY_ACQUIRE(aErrNone, handle);
/// Unlocks the mutex the calling thread holds. aErrParam for a null handle; aErrPermission
/// when the calling thread does not hold it.
aErr aMutex_Unlock(aMutexRef handle) RELEASE(handle);
/// Destroys and frees the mutex and sets `*handle` to null; a busy mutex stays (aErrBusy).
aErr aMutex_Destroy(aMutexRef* handle);
