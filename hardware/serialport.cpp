#include "hardware/serialport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vesmer::hardware {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), never negative.
int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left.count());
}

bool IsGoneErrno(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

struct TRate {
  int Rate;
  speed_t Speed;
};

constexpr TRate Rates[] = {
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

// Both flavours of strerror_r(): the GNU one returns the text, the XSI one
// fills the buffer. Device threads call this at the same time.
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }
[[maybe_unused]] const char* ErrorTextOf(int, const char* buffer) { return buffer; }

std::string ErrorText(int error) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

// The speed constant for `rate`, or false.
bool FindSpeed(int rate, speed_t& speed) {
  for (const auto& r : Rates)
    if (r.Rate == rate) {
      speed = r.Speed;
      return true;
    }
  return false;
}

// The line was hung up: poll() says so without waiting.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

TSerialError::TSerialError(const std::string& message, int error)
    : std::runtime_error(message + ": " + ErrorText(error)), FError(error) {}

bool TSerialError::DeviceGone() const {
  return IsGoneErrno(FError);
}

speed_t BaudRateToSpeed(int rate) {
  speed_t speed = 0;
  if (FindSpeed(rate, speed)) return speed;
  throw TSerialError("Unsupported baud rate " + std::to_string(rate), EINVAL);
}

namespace {

// Fills `tio` from `settings`; returns what is wrong with them, empty when
// nothing is.
std::string SetLine(termios& tio, const TSerialSettings& settings) {
  speed_t speed = 0;
  if (!FindSpeed(settings.BaudRate, speed)) return "unsupported baud rate " + std::to_string(settings.BaudRate);

  tcflag_t size;
  switch (settings.DataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return "unsupported data bits " + std::to_string(settings.DataBits);
  }

  tcflag_t parity;
  switch (settings.Parity) {
    case 'N': case 'n': parity = 0; break;
    case 'O': case 'o': parity = PARENB | PARODD; break;
    case 'E': case 'e': parity = PARENB; break;
#ifdef CMSPAR
    // Stick parity: the parity bit is always PARODD's value, 1 for mark.
    case 'M': case 'm': parity = PARENB | CMSPAR | PARODD; break;
    case 'S': case 's': parity = PARENB | CMSPAR; break;
#endif
    default: return std::string("unsupported parity '") + settings.Parity + "'";
  }

  if (settings.StopBits != 1 && settings.StopBits != 2)
    return "unsupported stop bits " + std::to_string(settings.StopBits);
#ifndef CRTSCTS
  if (settings.RtsCts) return "RTS/CTS flow control is not available";
#endif

  tcflag_t cleared = CSIZE | PARENB | PARODD | CSTOPB;
#ifdef CMSPAR
  cleared |= CMSPAR;
#endif
#ifdef CRTSCTS
  cleared |= CRTSCTS;
#endif
  tio.c_cflag &= ~cleared;
  tio.c_cflag |= size | parity | CLOCAL | CREAD;
  if (settings.StopBits == 2) tio.c_cflag |= CSTOPB;
#ifdef CRTSCTS
  if (settings.RtsCts) tio.c_cflag |= CRTSCTS;
#endif

  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (settings.XonXoff) tio.c_iflag |= IXON | IXOFF;

  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
    return "unsupported baud rate " + std::to_string(settings.BaudRate);
  return {};
}

}  // namespace

void ApplySerialSettings(termios& tio, const TSerialSettings& settings) {
  std::string problem = SetLine(tio, settings);
  if (!problem.empty()) {
    problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
    throw TSerialError(problem, EINVAL);
  }
}

TSerialPort::~TSerialPort() {
  Close();
}

TSerialPort::TSerialPort(TSerialPort&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)), FPath(std::move(other.FPath)) {}

TSerialPort& TSerialPort::operator=(TSerialPort&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = std::exchange(other.FFd, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

void TSerialPort::Open(const std::string& path) {
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw TSerialError("Cannot open " + path, errno);

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    int error = errno;
    ::close(fd);
    throw TSerialError("Cannot set up " + path, error);
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // With VMIN 1 a non-blocking read of an empty line fails with EAGAIN, so
  // that end of file means a hang-up; the waiting is done by poll().
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    int error = errno;
    ::close(fd);
    throw TSerialError("Cannot set up " + path, error);
  }
  FFd = fd;
  FPath = path;
}

void TSerialPort::Configure(const TSerialSettings& settings) {
  RequireOpen("configure");
  termios tio{};
  if (tcgetattr(FFd, &tio) != 0) Fail("configure", errno);
  std::string problem = SetLine(tio, settings);
  if (!problem.empty()) throw TSerialError("Cannot configure " + FPath + ": " + problem, EINVAL);
  if (tcsetattr(FFd, TCSANOW, &tio) != 0) Fail("configure", errno);

  // tcsetattr() succeeds when any of the changes took; a speed the driver
  // refused shows in the settings read back.
  termios actual{};
  if (tcgetattr(FFd, &actual) != 0) Fail("configure", errno);
  if (cfgetospeed(&actual) != cfgetospeed(&tio))
    throw TSerialError("Cannot configure " + FPath + ": baud rate " +
                           std::to_string(settings.BaudRate) + " refused by the driver",
                       EINVAL);
}

void TSerialPort::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

bool TSerialPort::PathStillLeadsHere() const {
  if (FFd < 0) return false;
  struct stat atPath {};
  struct stat opened {};
  if (::stat(FPath.c_str(), &atPath) != 0 || ::fstat(FFd, &opened) != 0) return false;
  return atPath.st_dev == opened.st_dev && atPath.st_ino == opened.st_ino && atPath.st_rdev == opened.st_rdev;
}

size_t TSerialPort::BytesWaiting() const {
  RequireOpen("query");
  int count = 0;
  if (::ioctl(FFd, FIONREAD, &count) != 0) Fail("query", errno);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

std::string TSerialPort::Read(size_t count, std::chrono::milliseconds timeout) {
  RequireOpen("read");
  std::string result;
  if (count == 0) return result;
  result.resize(count);
  size_t got = 0;
  const auto deadline = Clock::now() + timeout;

  while (true) {
    ssize_t n = ::read(FFd, result.data() + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == count) break;
      continue;  // take whatever else has arrived, without waiting
    }
    if (n == 0) {
      if (got > 0) break;
      // End of file is a hang-up (a pty whose master closed, say); a line
      // set to VMIN 0 by someone else reports "nothing there" the same way.
      if (HungUp(FFd)) Fail("read", EIO);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int error = errno;
      if (got > 0) break;  // hand over what came; the error shows again next time
      Fail("read", error);
    }
    if (got > 0) break;

    pollfd p{FFd, POLLIN, 0};
    int ready = ::poll(&p, 1, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("read", errno);
    }
    if (ready == 0) break;  // timed out
    if (p.revents & POLLNVAL) Fail("read", EBADF);
    // POLLIN, POLLHUP or POLLERR: the read above tells which.
  }
  result.resize(got);
  return result;
}

std::string TSerialPort::ReadExactly(size_t count, std::chrono::milliseconds timeout) {
  RequireOpen("read");
  std::string result;
  const auto deadline = Clock::now() + timeout;
  while (result.size() < count) {
    // Once the time is up, what has arrived already is still taken.
    std::string part = Read(count - result.size(), std::chrono::milliseconds(PollTimeout(deadline)));
    if (part.empty()) break;
    result += part;
  }
  return result;
}

void TSerialPort::Write(const std::string& data, std::chrono::milliseconds timeout) {
  RequireOpen("write");
  size_t done = 0;
  auto deadline = Clock::now() + timeout;
  while (done < data.size()) {
    ssize_t n = ::write(FFd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = Clock::now() + timeout;  // the bound is on a stall, not the whole write
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("write", errno);

    pollfd p{FFd, POLLOUT, 0};
    int ready = ::poll(&p, 1, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("write", errno);
    }
    if (ready == 0) Fail("write", ETIMEDOUT);
    if (p.revents & POLLNVAL) Fail("write", EBADF);
    if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) Fail("write", EIO);
  }
}

void TSerialPort::Flush() {
  RequireOpen("flush");
  if (tcflush(FFd, TCIOFLUSH) != 0) Fail("flush", errno);
}

void TSerialPort::RequireOpen(const char* action) const {
  if (FFd < 0)
    throw TSerialError(std::string("Cannot ") + action + " " +
                           (FPath.empty() ? std::string("serial port") : FPath) + ": port is not open",
                       EBADF);
}

void TSerialPort::Fail(const char* action, int error) const {
  if (IsGoneErrno(error)) throw TSerialError("Device " + FPath + " is gone (" + action + ")", error);
  throw TSerialError(std::string("Cannot ") + action + " " + FPath, error);
}

}  // namespace vesmer::hardware
