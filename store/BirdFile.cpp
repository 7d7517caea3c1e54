/*
 * Reads BIRD firmware files and checks them as a stream. Load reads the whole file and passes it
 * to LoadBytes, which inflates the zlib stream into an owned buffer and has ScanBlocks build
 * BirdBlock views that point into that buffer; FindSerialNumberOffsets then reads the
 * serial-offsets block. The descriptor queries read the first descriptor block, while
 * ReplaceSerialNumber, DecodeFirmwareBlocks and ReplaceVectorChecksum rewrite image bytes in
 * place, so any patch made before DecodeFirmwareBlocks is transformed by it. BirdCheck applies the
 * same size bound and block rules piece by piece through Feed, Inflate and Scan, keeping one 64
 * KiB window and never the payload.
 */
#include "store/BirdFile.h"

#include "app/Log.h"
#include "link/unix_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <zlib.h>

namespace {

constexpr size_t HEADER_LENGTH = 6;     // signature and version
constexpr size_t BLOCK_HEADER = 5;      // type byte and length
constexpr size_t CHECKSUM_LENGTH = 4;   // the word after the last block
constexpr size_t INFLATE_FACTOR = 8;    // the payload may be at most this much larger
constexpr size_t ADDRESS_LENGTH = 4;    // load address ahead of a loader or firmware image
constexpr size_t SERIAL_WORD = 4;       // the 32-bit serial-number word
constexpr size_t SERIAL_TEXT_SPAN = 16; // eight 16-bit characters

// The fewest data bytes a block of each interpreted type must hold to be read at all.
size_t MinimumLength(uint8_t type) {
  // Loader and firmware blocks must hold their four address bytes, and the serial-offsets block
  // its two words; any other type, known or not, is accepted at any length, zero included.
  switch (type) {
  case BirdFile::BLOCK_LOADER:
  case BirdFile::BLOCK_FIRMWARE:
  case BirdFile::BLOCK_LOADER_START:
    return 4;
  case BirdFile::BLOCK_SERIAL_OFFSETS:
    return 8;
  case BirdFile::BLOCK_DESCRIPTOR:
    return BirdFile::DESCRIPTOR_LENGTH;
  default:
    return 0;
  }
}

// Image words are little-endian, unlike the big-endian file fields read by BirdFile::GetInt: bytes
// 01 02 03 04 give 0x04030201 here but 0x01020304 there.
uint32_t GetLittleEndian(const unsigned char* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
         (uint32_t(bytes[3]) << 24);
}

void PutLittleEndian(unsigned char* bytes, uint32_t value) {
  bytes[0] = uint8_t(value);
  bytes[1] = uint8_t(value >> 8);
  bytes[2] = uint8_t(value >> 16);
  bytes[3] = uint8_t(value >> 24);
}

// Does [offset, offset + span) lie inside the image of `block` (device addresses)?
bool InsideImage(const BirdBlock& block, uint32_t offset, size_t span) {
  // The image begins at the block's load address and spans the block length less the four address
  // bytes; this is only called for firmware blocks, whose length is at least four, so the
  // subtraction cannot wrap.
  uint64_t start = block.address;
  // Worked in 64 bits so that address plus length cannot wrap: with address 0x1000 and length
  // 0x104 the image ends at 0x1100, so offset 0x10FC with span 4 fits and 0x10FD does not.
  uint64_t end = start + (uint64_t(block.length) - ADDRESS_LENGTH);
  return start <= offset && uint64_t(offset) + span <= end;
}

} // namespace

BirdFile::BirdFile() = default;

// A null name becomes an empty path, so Load fails and the constructor throws.
BirdFile::BirdFile(const char* file) : path(file != nullptr ? file : "") {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// The members start at their defaults and the move assignment then takes over everything.
BirdFile::BirdFile(BirdFile&& other) noexcept {
  *this = std::move(other);
}

// The block views stay valid after the move because they point into the heap payload, and only
// ownership of that allocation changes hands with `data`.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this != &other) {
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    file_checksum = other.file_checksum;
    block_count = other.block_count;
    blocks = std::move(other.blocks);
    needs_serial = other.needs_serial;
    serial_offset = other.serial_offset;
    descriptor_offset = other.descriptor_offset;
    data = std::move(other.data);
    data_size = other.data_size;
    // The source is left empty, like a default-constructed object, so it keeps no views into the
    // payload it gave away.
    other.Reset();
    other.path.clear();
  }
  return *this;
}

BirdFile::~BirdFile() = default;

// Called first by Load and LoadBytes, so a failed load never leaves blocks from an earlier file
// behind.
void BirdFile::Reset() {
  signature = 0;
  version = 0;
  file_checksum = 0;
  block_count = 0;
  blocks.clear();
  needs_serial = false;
  serial_offset = 0;
  descriptor_offset = 0;
  data.reset();
  data_size = 0;
}

// Reads at most the six header bytes, looping because one read may return fewer; an error or a
// zero count stops the loop, and a short file then fails VerifyHeader on its size.
bool BirdFile::VerifyFile(const char* file) {
  aFileRef handle = file != nullptr ? aFile_Open(file, aFileModeRead) : nullptr;
  if (handle == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
             file != nullptr ? file : "");
    return false;
  }
  unsigned char header[HEADER_LENGTH];
  size_t got = 0;
  while (got < sizeof(header)) {
    size_t count = 0;
    if (aFile_Read(handle, header + got, sizeof(header) - got, &count) != aErrNone || count == 0)
      break;
    got += count;
  }
  aFile_Close(&handle);
  return VerifyHeader(header, got);
}

bool BirdFile::VerifyHeader(const unsigned char* bytes, size_t size) {
  // The signature is compared as a big-endian word and the version bytes only have to be non-zero;
  // they are not compared with BIRD_FILE_VERSION.
  return bytes != nullptr && size >= HEADER_LENGTH && GetInt(bytes) == BIRD_FILE_SIGNATURE &&
         bytes[4] != 0 && bytes[5] != 0;
}

bool BirdFile::Load() {
  const char* file = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", file);
  Reset();

  // Reset has already run, so every failure below leaves the object empty apart from its path.
  if (!aFile_Exists(file)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", file);
    return false;
  }
  aFileRef handle = aFile_Open(file, aFileModeRead);
  if (handle == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", file);
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(handle, &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
             file);
    aFile_Close(&handle);
    return false;
  }

  // At least one byte is allocated so that an empty file still gets a buffer; LoadBytes then
  // rejects it as too short.
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
  if (!bytes) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for %zu bytes of %s\n", size, file);
    aFile_Close(&handle);
    return false;
  }
  size_t got = 0;
  while (got < size) {
    size_t count = 0;
    err = aFile_Read(handle, bytes.get() + got, size - got, &count);
    // An early end of file leaves `got` short of `size`, which is reported as a read error below.
    if (err == aErrEOF) break;
    if (err != aErrNone) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), file);
      aFile_Close(&handle);
      return false;
    }
    got += count;
  }
  aFile_Close(&handle);
  if (got < size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", file,
             got, size);
    return false;
  }
  return LoadBytes(bytes.get(), size);
}

bool BirdFile::LoadBytes(const unsigned char* bytes, size_t size) {
  Reset();
  if (bytes == nullptr || size < HEADER_LENGTH) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too short for a bird file (%zu bytes)\n",
             path.c_str(), size);
    return false;
  }
  signature = GetInt(bytes);
  version = GetShort(bytes + 4);

  // The payload may inflate to at most eight times the compressed bytes, and its size must
  // fit the 32-bit size field.
  size_t compressed = size - HEADER_LENGTH;
  // The bound is 536870911 compressed bytes, so eight times the compressed size always fits the
  // 32-bit `data_size`.
  if (compressed > UINT32_MAX / INFLATE_FACTOR) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large (%zu bytes)\n", path.c_str(), size);
    return false;
  }
  size_t capacity = compressed * INFLATE_FACTOR;
  std::unique_ptr<unsigned char[]> payload(
      new (std::nothrow) unsigned char[capacity > 0 ? capacity : 1]);
  if (!payload) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory to inflate %zu bytes\n", compressed);
    return false;
  }
  // uncompress receives the capacity and returns the inflated length; a payload larger than eight
  // times its input does not fit, so the call fails.
  uLongf inflated = capacity;
  int z = uncompress(payload.get(), &inflated, bytes + HEADER_LENGTH, compressed);
  if (z != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
    data_size = 0;
    return false;
  }
  // Keep exactly the inflated bytes: the room for eight times the input is not held on to, and
  // a read past the payload meets the end of its allocation.
  if (inflated < capacity) {
    std::unique_ptr<unsigned char[]> exact(
        new (std::nothrow) unsigned char[inflated > 0 ? inflated : 1]);
    // If the exact-size copy cannot be allocated, the larger buffer is kept and the load still
    // succeeds.
    if (exact) {
      memcpy(exact.get(), payload.get(), inflated);
      payload = std::move(exact);
    }
  }
  data = std::move(payload);
  data_size = uint32_t(inflated);

  if (!ScanBlocks(data.get(), data_size)) {
    // An inconsistent block list is a damaged file: nothing of it may reach a module.
    Reset();
    return false;
  }
  FindSerialNumberOffsets();
  return true;
}

bool BirdFile::ScanBlocks(unsigned char* payload, size_t size) {
  if (size < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - payload of %zu bytes holds no block count\n", size);
    return false;
  }
  uint32_t reported = GetInt(payload);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t position = 4;
  size_t remaining = size - 4;
  block_count = 0;
  // Example: a count of 1, one block of four bytes and the checksum make 17 bytes; 13 remain after
  // the count, the block takes 9, the loop stops at 4 and the checksum leaves exactly 0.
  while (remaining > CHECKSUM_LENGTH) {
    // More than four bytes remain, so the five header bytes are there.
    BirdBlock block;
    uint8_t typeByte = payload[position];
    // The low five bits of the type byte are the type and the top three bits the flags.
    block.type = typeByte & BIRD_FILE_TYPE_MASK;
    block.flags = uint8_t((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(payload + position + 1);
    block.data = payload + position + BLOCK_HEADER;
    // A block that runs past the end of the payload ends the list; what is left is then
    // read as the checksum and the bytes after it are the mismatch.
    if (block.length > remaining - BLOCK_HEADER) break;
    if (block.length < MinimumLength(block.type)) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - block %u of type %u is too short (%u bytes)\n",
               unsigned(block_count), unsigned(block.type), unsigned(block.length));
      return false;
    }
    // The minimum-length check above guarantees that these four address bytes exist; like every
    // file number they are big-endian.
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE)
      block.address = GetInt(block.data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             int(block.length));
    if (block.type == BLOCK_DESCRIPTOR) {
      // The precision in %16.16s limits each read to one 16-byte field, so an unterminated field
      // stays within the 64 bytes checked above.
      for (size_t field = 0; field < DESCRIPTOR_LENGTH; field += DESCRIPTOR_FIELD)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + field));
    }
    position += BLOCK_HEADER + block.length;
    remaining -= BLOCK_HEADER + block.length;
    blocks.push_back(block);
    block_count++;
  }

  // Fewer than four bytes left means the last block ended too close to the end for a checksum.
  if (remaining < CHECKSUM_LENGTH) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %zu bytes left where the checksum belongs\n",
             remaining);
    return false;
  }
  file_checksum = GetInt(payload + position);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", file_checksum);
  remaining -= CHECKSUM_LENGTH;
  if (remaining != 0) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    return false;
  }
  if (block_count != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(block_count), int(reported));
    return false;
  }
  return true;
}

// Only the first serial-offsets block counts; needs_serial is set even if both offsets are zero.
void BirdFile::FindSerialNumberOffsets() {
  const BirdBlock* block = FirstBlock(BLOCK_SERIAL_OFFSETS);
  if (block == nullptr) return;
  needs_serial = true;
  // Both offsets are device addresses, later compared with image load addresses by InsideImage.
  serial_offset = GetInt(block->data);
  descriptor_offset = GetInt(block->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           int(serial_offset), int(descriptor_offset));
}

// The pointer is into `blocks` and is invalidated when Reset or a later load clears the vector.
const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type) const {
  for (const BirdBlock& block : blocks)
    if (block.type == type) return &block;
  return nullptr;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks)
    if (block.type == type) found.push_back(block);
  return found;
}

std::string BirdFile::DescriptorField(size_t offset, size_t count) const {
  const BirdBlock* block = FirstBlock(BLOCK_DESCRIPTOR);
  if (block == nullptr) return std::string();
  // The block holds at least DESCRIPTOR_LENGTH bytes (checked while parsing). The copy stops
  // at an embedded zero byte, as a conversion would.
  std::string field(reinterpret_cast<const char*>(block->data + offset), count);
  return std::string(field.c_str());
}

uint32_t BirdFile::GetBuild() const {
  // The first field, at most 15 characters, read as decimal; text that does not start with a
  // number yields 0.
  std::string field = DescriptorField(0, DESCRIPTOR_FIELD - 1);
  return uint32_t(strtoul(field.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  std::string field = DescriptorField(DESCRIPTOR_FIELD, DESCRIPTOR_FIELD - 1);
  // With no blank, find gives npos and the whole field is returned.
  return field.substr(0, field.find(' '));
}

uint32_t BirdFile::GetSerialNumber() const {
  // The first eight characters of the third field, read as hex: "0001A2B3" gives 0x1A2B3.
  std::string field = DescriptorField(2 * DESCRIPTOR_FIELD, 8);
  return uint32_t(strtoul(field.c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(unsigned serial) const {
  // Without a descriptor block GetSerialNumber returns 0, so only a serial of 0 matches.
  return serial == GetSerialNumber();
}

bool BirdFile::ValidateModel(const char* model) const {
  if (model == nullptr || model[0] == '\0' || FirstBlock(BLOCK_DESCRIPTOR) == nullptr) return false;
  // Example: a field of "ABC-1" padded with blanks, once trimmed, matches "ABC" and "ABC-1", but
  // not "ABC-12", which is longer.
  std::string field = DescriptorField(3 * DESCRIPTOR_FIELD, DESCRIPTOR_FIELD);
  while (!field.empty() && field.back() == ' ')
    field.pop_back();
  size_t length = strlen(model);
  if (length > field.size() || field.compare(0, length, model) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

bool BirdFile::ReplaceSerialNumber(unsigned serial) {
  char text[9];
  // Eight upper-case hex digits: serial 0x1A2B becomes "00001A2B".
  snprintf(text, sizeof(text), "%08X", serial);
  // An offset of zero means that place is not asked for.
  bool wantSerial = serial_offset != 0;
  bool wantDescriptor = descriptor_offset != 0;
  bool wroteSerial = false;
  bool wroteDescriptor = false;

  // Every firmware image that contains a place is written, so one place may be written into
  // several images.
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    unsigned char* image = block.data + ADDRESS_LENGTH;
    if (wantSerial && InsideImage(block, serial_offset, SERIAL_WORD)) {
      // Turns the device address into an index into the image, which begins four bytes past the
      // block data.
      unsigned char* word = image + (serial_offset - block.address);
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
               GetLittleEndian(word), serial);
      PutLittleEndian(word, serial);
      wroteSerial = true;
    }
    if (wantDescriptor && InsideImage(block, descriptor_offset, SERIAL_TEXT_SPAN)) {
      unsigned char* chars = image + (descriptor_offset - block.address);
      for (size_t i = 0; i < 8; i++)
        chars[2 * i] = uint8_t(text[i]);
      wroteDescriptor = true;
    }
  }

  // Firmware that asks for its serial number must not be installed without it: every place
  // the file names has to be found in an image.
  bool complete = (wantSerial || wantDescriptor) && (!wantSerial || wroteSerial) &&
                  (!wantDescriptor || wroteDescriptor);
  // With both offsets zero nothing is wanted, so the result is false as well.
  if (!complete)
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Error - serial number places not in any firmware image (serial number: "
             "%08X, descriptor: %08X)\n",
             serial_offset, descriptor_offset);
  return complete;
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned int* key) {
  if (key == nullptr) return false;
  unsigned char keyBytes[16];
  // Each key word is split most-significant byte first, giving sixteen key bytes.
  for (size_t word = 0; word < 4; word++)
    for (size_t byte = 0; byte < 4; byte++)
      keyBytes[4 * word + byte] = uint8_t(key[word] >> (24 - 8 * byte));

  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    unsigned char chain = 0;
    size_t index = 0;
    // Starts after the address word. Each plain byte is the stored byte XOR the key byte XOR the
    // previous plain byte: stored 0x5A with key byte 0x12 and chain 0 gives 0x48, which becomes
    // the next chain. Chain and key index restart at zero for each block.
    for (uint32_t i = ADDRESS_LENGTH; i < block.length; i++) {
      unsigned char plain = block.data[i] ^ keyBytes[index] ^ chain;
      block.data[i] = plain;
      chain = plain;
      index = (index + 1) % sizeof(keyBytes);
    }
  }
  return true;
}

bool BirdFile::ReplaceVectorChecksum() {
  // Only images loaded at address 0 with at least eight words are touched.
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
    if (block.length < ADDRESS_LENGTH + 8 * 4) continue;
    unsigned char* image = block.data + ADDRESS_LENGTH;
    uint32_t sum = 0;
    for (size_t word = 0; word < 7; word++)
      if (word != 5) sum += GetLittleEndian(image + 4 * word);
    // Words 0 to 4 and 6 are summed and word 7 becomes the negated sum, so those seven words
    // together sum to zero modulo 2^32: a sum of 0x100 gives 0xFFFFFF00.
    uint32_t checksum = 0u - sum;
    Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
             GetLittleEndian(image + 28), checksum);
    PutLittleEndian(image + 28, checksum);
  }
  return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    std::string text;
    for (uint32_t i = 0; i < block.length; i++) {
      // Each row of 50 bytes is printed after the printable text of the row before it, then its
      // decimal offset; bytes that cannot be printed show as blanks.
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), int(i));
        text.clear();
      }
      unsigned char byte = block.data[i];
      printf("%02X ", byte);
      text.push_back(isprint(byte) ? char(byte) : ' ');
    }
    printf(" %s\n", text.c_str());
  }
  printf("\n");
  return true;
}

bool BirdFile::ValidateData(const unsigned char* pattern, unsigned count) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern != nullptr && count > 0) {
    for (const BirdBlock& block : blocks) {
      // Skipping blocks shorter than the pattern also keeps `block.length - count` below from
      // wrapping.
      if (block.type != BLOCK_FIRMWARE || count > block.length) continue;
      for (uint32_t i = 0; i <= block.length - count; i++) {
        // Every match is logged, and the search goes on after the first.
        if (memcmp(block.data + i, pattern, count) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

// ---- BirdCheck ----

namespace {
constexpr size_t CHECK_WINDOW = 64 * 1024; // inflated bytes looked at per step, then dropped
} // namespace

// `open` records that inflateInit succeeded, so the destructor calls inflateEnd only when there is
// a state to end.
struct BirdCheck::Stream {
  z_stream z{};
  bool open = false;
  unsigned char window[CHECK_WINDOW];
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

// If either the allocation or inflateInit fails, the object starts out failed and every Feed
// returns false.
BirdCheck::BirdCheck() : stream(new (std::nothrow) Stream) {
  if (!stream || inflateInit(&stream->z) != Z_OK) {
    Fail("no memory for the inflate state");
    return;
  }
  stream->open = true;
}

BirdCheck::~BirdCheck() = default;

// Only the first reason is logged; once failed, the object stays failed.
void BirdCheck::Fail(const char* why) {
  if (!failed) Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a bird file: %s\n", why);
  failed = true;
}

bool BirdCheck::Feed(const unsigned char* bytes, size_t size) {
  if (failed) return false;
  if (bytes == nullptr && size > 0) {
    Fail("no bytes");
    return false;
  }
  // The header may arrive across several calls: feeds of 4 and 10 bytes put 4 here, then 2 more,
  // which are checked, and the other 8 go to the inflate.
  if (header_got < HEADER_LENGTH) {
    size_t take = std::min(size, HEADER_LENGTH - header_got);
    memcpy(header + header_got, bytes, take);
    header_got += take;
    bytes += take;
    size -= take;
    if (header_got == HEADER_LENGTH && !BirdFile::VerifyHeader(header, HEADER_LENGTH)) {
      Fail("bad signature or version");
      return false;
    }
  }
  if (size == 0) return true;
  // Bytes after the end of the zlib stream are counted too, as they are in LoadBytes, where the
  // compressed size is everything after the header.
  compressed += size;
  if (compressed > UINT32_MAX / INFLATE_FACTOR) {
    Fail("too large");
    return false;
  }
  // Bytes after the end of the zlib stream are not read, as when the whole file is inflated.
  if (stream_ended) return true;
  return Inflate(bytes, size);
}

bool BirdCheck::Inflate(const unsigned char* bytes, size_t size) {
  z_stream& z = stream->z;
  z.next_in = const_cast<unsigned char*>(bytes);
  // Feed's bound keeps the total under 2^32, so this cast cannot truncate.
  z.avail_in = static_cast<uInt>(size); // fewer than 2^32 bytes: bounded in Feed
  // Each pass inflates into the window, passes the output to Scan and then lets the next pass
  // overwrite it.
  do {
    z.next_out = stream->window;
    z.avail_out = CHECK_WINDOW;
    int result = inflate(&z, Z_NO_FLUSH);
    size_t produced = CHECK_WINDOW - z.avail_out;
    inflated += produced;
    if (!Scan(stream->window, produced)) return false;
    if (result == Z_STREAM_END) {
      stream_ended = true;
      return true;
    }
    if (result == Z_BUF_ERROR) break; // needs the next bytes
    if (result != Z_OK) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
      Fail("does not inflate");
      return false;
    }
  } while (z.avail_in > 0 || z.avail_out == 0);
  return true;
}

bool BirdCheck::Scan(const unsigned char* bytes, size_t size) {
  while (size > 0) {
    if (skip > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(skip, size));
      skip -= step;
      bytes += step;
      size -= step;
      continue;
    }
    // The block count, then block headers; whatever stands where a header would is kept
    // until the payload ends, when it must be the four checksum bytes.
    size_t want = have_count ? BLOCK_HEADER : 4;
    size_t take = std::min(size, want - pending_got);
    memcpy(pending + pending_got, bytes, take);
    pending_got += take;
    bytes += take;
    size -= take;
    // A field cut off at the end of the window waits in `pending` for the next output.
    if (pending_got < want) break;
    pending_got = 0;
    if (!have_count) {
      reported = BirdFile::GetInt(pending);
      have_count = true;
      continue;
    }
    uint8_t type = pending[0] & BIRD_FILE_TYPE_MASK;
    uint32_t length = BirdFile::GetInt(pending + 1);
    // The same per-type minimum as ScanBlocks, so a short block is rejected here just as in a full
    // load.
    if (length < MinimumLength(type)) {
      Fail("a block is too short");
      return false;
    }
    blocks++;
    skip = length;
  }
  return true;
}

bool BirdCheck::Finish() {
  if (failed) return false;
  if (header_got < HEADER_LENGTH) {
    Fail("shorter than its header");
    return false;
  }
  if (!stream_ended) {
    Fail("the zlib stream is cut short");
    return false;
  }
  // The same bound as the capacity LoadBytes gives uncompress, with `compressed` counting the same
  // bytes.
  if (inflated > compressed * INFLATE_FACTOR) {
    Fail("inflates to more than eight times its size");
    return false;
  }
  // After the last block, the four checksum bytes remain in `pending` as an unfinished header;
  // leftover block data or any other count of bytes means the list did not end with the checksum.
  if (!have_count || skip > 0 || pending_got != CHECKSUM_LENGTH) {
    Fail("block list does not end with the checksum");
    return false;
  }
  if (blocks != reported) {
    Fail("block count mismatch");
    return false;
  }
  return true;
}
