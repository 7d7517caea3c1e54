#pragma once
/// @file
/// Library-wide result codes of the link layer and the object model.

/// The result of every link-layer and object-layer operation: aErrNone (0) for success, one
/// of the codes below otherwise. A module's error reply carries a code of the same numbering.
typedef unsigned int aErr;

enum : aErr {
  aErrNone = 0,
  aErrMemory = 1,
  aErrParam = 2,
  aErrNotFound = 3,
  aErrFileNameLength = 4,
  aErrBusy = 5,
  aErrIO = 6,
  aErrMode = 7,
  aErrWrite = 8,
  aErrRead = 9,
  aErrEOF = 10,
  aErrNotReady = 11,
  aErrPermission = 12,
  aErrRange = 13,
  aErrSize = 14,
  aErrOverrun = 15,
  aErrParse = 16,
  aErrConfiguration = 17,
  aErrTimeout = 18,
  aErrInitialization = 19,
  aErrVersion = 20,
  aErrUnimplemented = 21,
  aErrDuplicate = 22,
  aErrCancel = 23,
  aErrPacket = 24,
  aErrConnection = 25,
  aErrIndexRange = 26,
  aErrShortCommand = 27,
  aErrInvalidEntity = 28,
  aErrInvalidOption = 29,
  aErrResource = 30,
  aErrMedia = 31,
  aErrAsyncReturn = 32,
  aErrStreamStale = 33,
  aErrUnknown = 34,
};

/// The code's name ("aErrTimeout"); codes above aErrUnknown give "aErrUnknown". Never null.
const char* aError_GetErrorText(aErr code);

/// The code's description ("Timeout occurred"); codes above aErrUnknown give "Unknown error".
const char* aError_GetErrorDescription(aErr code);
