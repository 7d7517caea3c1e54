#pragma once
/// @file
/// POSIX threads behind a handle.

/// A thread; an opaque record.
typedef struct aThreadRecord* aThreadRef;
/// What a thread runs; its result is not used.
typedef void* (*aThreadProc)(void* arg);

/// Starts a thread running `proc(arg)`; null when it cannot be started.
aThreadRef aThread_Create(aThreadProc proc, void* arg);

/// Joins the thread, frees the handle and sets `*handle` to null. Returns the join result
/// (0 on success).
int aThread_Destroy(aThreadRef* handle);

/// Gives up the processor for a few microseconds; for polling loops.
void aThread_Yield(void);
