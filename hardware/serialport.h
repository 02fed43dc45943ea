#pragma once
// A serial port through termios, shared by the devices on a serial line
// (barcode scanners, scales): raw mode, line settings, reads with a time-out
// and writes with a bound. The descriptor is non-blocking; every wait is a
// poll().

#include <termios.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace vesmer::hardware {

// A failed port operation; the message carries the errno text
// ("Cannot open /dev/ttyS9: No such file or directory").
class TSerialError : public std::runtime_error {
 public:
  TSerialError(const std::string& message, int error);
  int Error() const { return FError; }
  // The device is no longer there (unplugged, pty master closed, hung up):
  // EIO, ENXIO, ENODEV or EBADF.
  bool DeviceGone() const;

 private:
  int FError;
};

struct TSerialSettings {
  int BaudRate = 9600;
  int DataBits = 8;       // 5..8
  char Parity = 'N';      // 'N'one, 'O'dd, 'E'ven, 'M'ark, 'S'pace
  int StopBits = 1;       // 1 or 2
  bool XonXoff = false;   // software flow control both ways (IXON | IXOFF)
  bool RtsCts = false;    // hardware flow control (CRTSCTS)
};

// The termios speed constant for a rate in bits per second; throws
// TSerialError (EINVAL) for a rate termios does not define here.
speed_t BaudRateToSpeed(int rate);

// Puts the line settings into `tio` (speed, character size, parity, stop
// bits, flow control), leaving the other bits alone; throws TSerialError
// (EINVAL) for a value out of range. The port applies the result.
void ApplySerialSettings(termios& tio, const TSerialSettings& settings);

class TSerialPort {
 public:
  // Writes stalled longer than this fail.
  static constexpr std::chrono::milliseconds DefaultWriteTimeout{2000};

  TSerialPort() = default;
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;
  TSerialPort(TSerialPort&& other) noexcept;
  TSerialPort& operator=(TSerialPort&& other) noexcept;

  // Opens the device (a port open already is closed first) in raw mode with
  // the receiver on and modem lines ignored.
  void Open(const std::string& path);
  void Configure(const TSerialSettings& settings);
  // Idempotent.
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  // The path still leads to the device that is open: false when it has gone
  // or now names another device (a symbolic link pointed elsewhere).
  bool PathStillLeadsHere() const;
  const std::string& Path() const { return FPath; }
  int Handle() const { return FFd; }

  // Bytes received and not read yet.
  size_t BytesWaiting() const;
  // Up to `count` bytes: waits at most `timeout` for the first one, then takes
  // whatever has arrived without waiting further. Empty on time-out.
  std::string Read(size_t count, std::chrono::milliseconds timeout);
  // `count` bytes, waiting at most `timeout` for all of them; fewer (what
  // arrived) when the time ran out. A failure throws, also after part of the
  // bytes came.
  std::string ReadExactly(size_t count, std::chrono::milliseconds timeout);
  // All of `data`; fails when the line accepts nothing for `timeout`
  // (ETIMEDOUT), e.g. held off by flow control.
  void Write(const std::string& data,
             std::chrono::milliseconds timeout = DefaultWriteTimeout);
  // Discards what was received and not read and what was written and not
  // sent.
  void Flush();

 private:
  void RequireOpen(const char* action) const;
  [[noreturn]] void Fail(const char* action, int error) const;

  int FFd = -1;
  std::string FPath;
};

}  // namespace vesmer::hardware
