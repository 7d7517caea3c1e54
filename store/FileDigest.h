#pragma once
// SHA-256 digests of files and byte ranges, as 64 lower-case hexadecimal digits: the record
// of which bytes went into a module.

#include <cstddef>
#include <string>

// The digest of `length` bytes at `data`.
std::string Sha256Hex(const void* data, size_t length);

// The digest of the file at `path`, read in pieces. Empty, with the reason in `why` when
// given, when the file cannot be read.
std::string FileSha256Hex(const std::string& path, std::string* why = nullptr);
