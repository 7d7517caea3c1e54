#pragma once
// The i.MX boot ROM's Serial Download Protocol: commands built and replies interpreted here,
// bytes carried by a transport (USB HID or a UART) behind SDPLoader_Interface.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A byte carrier to the boot ROM. Reports start with their HID report number; a transport
// without report numbers drops that byte.
class SDPLoader_Interface {
public:
  virtual ~SDPLoader_Interface() = default;
  // True when the transport is ready.
  virtual bool init() = 0;
  // After a failed init: true when the system refused to open the device (its node's mode or
  // owner), so that the user can be told how to get access.
  virtual bool accessDenied() const { return false; }
  // Bytes written, negative on failure.
  virtual long writeData(const std::vector<unsigned char>& report) = 0;
  // Appends what arrives within the time-out and returns the number of bytes appended.
  virtual long readData(std::vector<unsigned char>& out, unsigned timeout_ms) = 0;
  // ORs the reply word at word `offset` of the reply's data into `value`; false when the
  // reply holds none.
  virtual bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned offset,
                                 unsigned& value) = 0;
  // The security-mode word that opens every reply; false while the reply holds none.
  virtual bool getSecurityFromBuffer(const std::vector<unsigned char>& reply, unsigned& mode) {
    (void)reply;
    (void)mode;
    return false;
  }
  // Milliseconds that `bytes` take on the line at its rate, rounded up; 0 for a transport
  // whose time on the wire is negligible (USB).
  virtual unsigned wireTimeMs(size_t bytes) const {
    (void)bytes;
    return 0;
  }
  // False for a transport that carries commands as bytes in one stream (a UART): whatever
  // else went down the line before (another boot ROM's probe, noise) shifts the boot ROM's
  // 16-byte command framing, which then has to be found again.
  virtual bool framed() const { return true; }
};

class SDPLoader {
public:
  // Results of the operations.
  static constexpr int SDP_OK = 0;
  static constexpr int SDP_NO_TRANSPORT = 1;
  static constexpr int SDP_NO_ANSWER = 2;
  static constexpr int SDP_EARLY_REPLY = 3;
  static constexpr int SDP_NOT_COMPLETED = 4;
  static constexpr int SDP_WRITE_FAILED = 5; // a command or data report could not be written
  static constexpr int SDP_INIT_FAILED = 6;
  static constexpr int SDP_NO_WORD = 7;
  static constexpr int SDP_ACCESS_DENIED = 8; // init: the system refused to open the device
  static constexpr int SDP_SECURED = 9;       // the chip is not open: it runs only signed code
  static constexpr int SDP_JUMP_REFUSED = 10; // the boot ROM answered the jump with an error

  static constexpr unsigned WRITE_FILE_COMPLETE = 0x88888888;
  static constexpr unsigned ACK = 0xF0F0F0F0;
  // Security modes that open every reply: a chip that is open runs any program loaded; a
  // closed (secured) one refuses to start one that is not signed.
  static constexpr unsigned SECURITY_OPEN = 0x56787856;
  static constexpr unsigned SECURITY_CLOSED = 0x12343412;
  static constexpr unsigned UID_LOW = 0x401F4410;
  static constexpr unsigned UID_HIGH = 0x401F4420;
  static constexpr size_t COMMAND_SIZE = 17;
  static constexpr size_t DATA_REPORT_BYTES = 1024;
  static constexpr unsigned REPLY_WAIT_MS = 100;
  // How long the rest of a reply that has begun may take (the two reports of a USB reply
  // are two transfers; a UART reply arrives byte by byte).
  static constexpr unsigned REPLY_TAIL_MS = 1000;
  // The most bytes read while waiting for one reply: a line that never stops talking does
  // not hold the loader.
  static constexpr size_t REPLY_BOUND = 4096;

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership. False for a null transport or when one is already set (the argument is
  // then not taken: it stays the caller's).
  bool setLoader(SDPLoader_Interface* transport);
  int init();
  // Loads the image into RAM at `address`.
  int writeLoader(std::vector<unsigned char> image, unsigned address);
  // Starts the program at `address`; the boot ROM stops answering. SDP_JUMP_REFUSED when
  // the boot ROM answers the jump with an error word instead.
  int startLoader(unsigned address);
  // The processor's unique identifier: the low word from UID_LOW, the high from UID_HIGH.
  int getFingerprint(unsigned long& id);
  // Which step gave up and why, after a result other than SDP_OK; empty otherwise.
  const std::string& lastError() const { return failure; }

  // Commands, as the HID transport sends them (report number first, 17 bytes).
  static std::vector<unsigned char> _createStatusPacket();
  static std::vector<unsigned char> _createWriteFilePacket(unsigned address, unsigned length);
  static std::vector<unsigned char> _createJumpPacket(unsigned address);
  static std::vector<unsigned char> _create4ByteReadRegisterPacket(unsigned address);

private:
  static void _fillCommand(std::vector<unsigned char>& command);
  bool _expectResponse(const std::vector<unsigned char>& reply, unsigned& word);
  bool _expectSuccess(const std::vector<unsigned char>& reply);
  bool _expectAck(const std::vector<unsigned char>& reply);
  static void _printBuffer(const std::vector<unsigned char>& buffer);
  bool _isConnectionAlive(unsigned* security = nullptr);
  bool _awaitReply(std::vector<unsigned char>& reply, uint64_t deadline, bool tail);
  uint64_t _replyDeadline(uint64_t sent_at, size_t bytes_sent, size_t reply_bytes) const;
  int _fail(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool _resynchronise();
  int _readRegister(unsigned address, unsigned& value);

  std::unique_ptr<SDPLoader_Interface> transport;
  std::string failure; // lastError
};
