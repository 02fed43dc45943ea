// The serial port against a pseudo-terminal: the slave side stands for the
// device, the test plays the far end on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/serialport.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"

namespace vesmer::hardware {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::TPty;

// Waits until the port has `count` bytes in (what the master sent takes a
// moment to cross the pty).
bool WaitForBytes(const TSerialPort& port, size_t count) {
  // The steady clock keeps the 2 s limit independent of changes to the system time. Running out
  // gives false rather than a failure, so callers wrap the call in ASSERT_TRUE and stop before
  // reading bytes that never came.
  auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    if (port.BytesWaiting() >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

termios Attributes(const TSerialPort& port) {
  termios tio{};
  // ASSERT_EQ can't be used in a function that returns a value. If tcgetattr fails, the test is
  // marked failed and goes on with the zeroed struct.
  EXPECT_EQ(tcgetattr(port.Handle(), &tio), 0);
  return tio;
}

// Pairs the settings handed to the port with the termios values they must turn into. Size and
// Parity are compared after masking with CSIZE and ParityBits, so other c_cflag bits don't matter
// to them.
struct TCase {
  TSerialSettings Settings;
  speed_t Speed;
  tcflag_t Size;
  tcflag_t Parity;  // PARENB | PARODD | CMSPAR as expected
};

constexpr tcflag_t ParityBits = PARENB | PARODD | CMSPAR;

// With CMSPAR set, PARODD picks mark parity and its absence space parity, hence the difference
// between the 'M' and 'S' rows. The lower-case 'o' and 'm' rows expect the same bits as upper case
// would.
const TCase Cases[] = {
    {{1200, 8, 'N', 1, false, false}, B1200, CS8, 0},
    {{2400, 7, 'E', 1, false, false}, B2400, CS7, PARENB},
    {{4800, 7, 'O', 2, false, false}, B4800, CS7, PARENB | PARODD},
    {{9600, 8, 'N', 1, false, false}, B9600, CS8, 0},
    {{19200, 6, 'M', 1, false, false}, B19200, CS6, PARENB | CMSPAR | PARODD},
    {{38400, 5, 'S', 2, false, false}, B38400, CS5, PARENB | CMSPAR},
    {{57600, 8, 'E', 2, true, false}, B57600, CS8, PARENB},
    {{115200, 8, 'N', 1, false, true}, B115200, CS8, 0},
    {{230400, 8, 'o', 1, true, true}, B230400, CS8, PARENB | PARODD},
    {{921600, 8, 'm', 2, false, false}, B921600, CS8, PARENB | CMSPAR | PARODD},
};

// Pass false for sizeAndParityEnable when the attributes were read back from a pty. Only the
// parity kind is compared then: for 7E the expected PARENB masks down to 0, for 7O PARODD remains.
void ExpectLine(const termios& tio, const TCase& c, bool sizeAndParityEnable) {
  // No baud rate occurs twice in Cases, so it is enough to name the failing row.
  SCOPED_TRACE(c.Settings.BaudRate);
  EXPECT_EQ(cfgetispeed(&tio), c.Speed);
  EXPECT_EQ(cfgetospeed(&tio), c.Speed);
  if (sizeAndParityEnable) {
    EXPECT_EQ(tio.c_cflag & CSIZE, c.Size);
    EXPECT_EQ(tio.c_cflag & ParityBits, c.Parity);
  } else {
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.Parity & (PARODD | CMSPAR));
  }
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.Settings.StopBits == 2);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.Settings.RtsCts);
  // Software flow control goes on or off in both directions together, so one bit without the other
  // fails here.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), c.Settings.XonXoff ? (IXON | IXOFF) : 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
}

TEST(SerialSettings, EachCaseSetsTheLineBits) {
  for (const auto& c : Cases) {
    termios tio{};
    cfmakeraw(&tio);
    // Leftovers of an earlier setting must go.
    tio.c_cflag |= CSTOPB | CRTSCTS | PARENB | PARODD | CMSPAR;
    // No setting turns IXANY on, so it must be cleared in every case. ExpectLine looks only at
    // IXON and IXOFF, which is why the caller checks IXANY separately.
    tio.c_iflag |= IXON | IXOFF | IXANY;
    ApplySerialSettings(tio, c.Settings);
    ExpectLine(tio, c, true);
    EXPECT_EQ(tio.c_iflag & IXANY, 0u);
  }
}

TEST(SerialSettings, RejectsWhatTermiosCannotDo) {
  termios tio{};
  // 110 and 600 do have termios constants, yet they are refused: the accepted rates are a narrower
  // list than the termios one. 9601 shows that a near miss is not rounded to 9600.
  for (int rate : {0, 110, 600, 12345, 9601, -9600}) {
    TSerialSettings s;
    s.BaudRate = rate;
    EXPECT_THROW(ApplySerialSettings(tio, s), TSerialError) << rate;
  }
  // 4 and 9 lie just outside the 5 to 8 data bits that CS5 to CS8 can express. Each loop spoils a
  // single field of default settings, so the throw can be put down to that field.
  for (int bits : {4, 9, 0}) {
    TSerialSettings s;
    s.DataBits = bits;
    EXPECT_THROW(ApplySerialSettings(tio, s), TSerialError) << bits;
  }
  for (char parity : {'X', '\0', '1'}) {
    TSerialSettings s;
    s.Parity = parity;
    EXPECT_THROW(ApplySerialSettings(tio, s), TSerialError) << parity;
  }
  for (int stop : {0, 3}) {
    TSerialSettings s;
    s.StopBits = stop;
    EXPECT_THROW(ApplySerialSettings(tio, s), TSerialError) << stop;
  }
  EXPECT_EQ(BaudRateToSpeed(115200), speed_t(B115200));
  EXPECT_EQ(BaudRateToSpeed(1200), speed_t(B1200));
}

TEST(SerialPort, OpenPutsTheLineInRawNonBlockingMode) {
  TPty pty;
  TSerialPort port;
  EXPECT_FALSE(port.IsOpen());
  // Configure is not called in this test, so all the line modes checked below must come from Open
  // alone.
  port.Open(pty.SlaveName());
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(port.Path(), pty.SlaveName());
  termios tio = Attributes(port);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  // With VTIME at 0 the terminal driver applies no time limit of its own, so the limits passed to
  // Read have to be kept by the port.
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  int flags = fcntl(port.Handle(), F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  // The access mode is a small number and not a set of independent bits, so it has to be masked
  // with O_ACCMODE and compared whole.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  // Close-on-exec is a descriptor flag, read with F_GETFD and not with F_GETFL. It keeps the
  // device from staying open in programs started by exec.
  EXPECT_TRUE(fcntl(port.Handle(), F_GETFD) & FD_CLOEXEC);
}

// A pty keeps the speed, stop bits, flow control and the parity kind, but
// always reports CS8 without PARENB: those two are checked on the termios
// built for it instead (above).
TEST(SerialPort, ConfigureReachesTheDevice) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  // The port stays open over all rows, so each Configure must also undo the row before. Going from
  // 4800 7O2 to 9600 8N1, for example, has to clear CSTOPB and PARODD.
  for (const auto& c : Cases) {
    port.Configure(c.Settings);
    ExpectLine(Attributes(port), c, false);
  }
}

TEST(SerialPort, ConfigureRejectsABadSettingAndKeepsTheOldOne) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  TSerialSettings good;
  good.BaudRate = 19200;
  port.Configure(good);

  TSerialSettings bad;
  bad.BaudRate = 12345;
  try {
    port.Configure(bad);
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), EINVAL);
    EXPECT_FALSE(e.DeviceGone());
    // The message is built from the action with the path, the reason with the offending value, and
    // the system's text for EINVAL.
    EXPECT_EQ(std::string(e.what()),
              "Cannot configure " + pty.SlaveName() + ": unsupported baud rate 12345: Invalid argument");
  }
  bad = good;
  bad.Parity = 'Q';
  EXPECT_THROW(port.Configure(bad), TSerialError);
  // The attributes are read from the device, not from the port object. Still finding 19200 shows
  // that the refused 12345 left the line untouched, and a refusal must not close the port either.
  termios tio = Attributes(port);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
  EXPECT_TRUE(port.IsOpen());
}

TEST(SerialPort, ReadTimesOutEmpty) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  auto start = Clock::now();
  // Running out of time is no error for Read: it gives an empty string, and exceptions are left
  // for real failures.
  EXPECT_EQ(port.Read(10, 150ms), "");
  auto elapsed = Clock::now() - start;
  // The lower bound leaves 5 ms for timer rounding, while the upper one is loose so that a busy
  // machine doesn't fail the test.
  EXPECT_GE(elapsed, 145ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_EQ(port.Read(10, 0ms), "");
  EXPECT_EQ(port.Read(0, 1000ms), "");
}

TEST(SerialPort, ReadTakesWhatIsThereUpToTheCount) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  EXPECT_EQ(port.BytesWaiting(), 0u);
  // The length is given because the text holds a zero byte, at which a plain literal would end: 5
  // + 1 + 5 + 2 = 13 bytes.
  pty.Send(std::string("hello\0world\r\n", 13));
  ASSERT_TRUE(WaitForBytes(port, 13));
  EXPECT_EQ(port.BytesWaiting(), 13u);

  auto start = Clock::now();
  EXPECT_EQ(port.Read(5, 5s), "hello");
  // 13 bytes came in and 5 were taken, so 8 must stay queued for the next Read.
  EXPECT_EQ(port.BytesWaiting(), 8u);
  // More asked than there is: what is there comes at once.
  EXPECT_EQ(port.Read(100, 5s), std::string("\0world\r\n", 8));
  // Both reads had a 5 s limit, so finishing within 1 s shows that neither waited for its limit.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(port.BytesWaiting(), 0u);
  EXPECT_EQ(port.Read(100, 20ms), "");
}

TEST(SerialPort, ReadWaitsForTheFirstByte) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  // The thread uses pty by reference. Being declared after it, the jthread is joined before pty is
  // destroyed, even if the test leaves early.
  std::jthread sender([&] {
    std::this_thread::sleep_for(100ms);
    pty.Send("\x02scan\x03");
  });
  auto start = Clock::now();
  std::string got = port.Read(64, 5s);
  auto elapsed = Clock::now() - start;
  sender.join();
  // The bytes may cross the pty in more than one go.
  while (got.size() < 6) {
    std::string more = port.Read(64, 1s);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, "\x02scan\x03");
  // The clock starts after the sender thread was created, so part of its 100 ms pause may already
  // be over. The bound is therefore 90 ms.
  EXPECT_GE(elapsed, 90ms);
  EXPECT_LT(elapsed, 4s);
}

TEST(SerialPort, WriteReachesTheFarEndUnchanged) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  // These bytes are the ones a line that isn't raw would alter: output processing can turn \n into
  // \r\n, and \x11 and \x13 are the XON and XOFF characters.
  std::string data("W\r\n\0\xff\x11\x13", 7);
  port.Write(data);
  EXPECT_EQ(pty.Receive(data.size()), data);

  // More than the pty buffers at once, drained by the far end as it goes.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  std::string received;
  // The reader must run alongside Write. With nobody draining the master, the pty's buffer fills
  // up and Write could not finish.
  std::jthread reader([&] { received = pty.Receive(big.size()); });
  port.Write(big);
  reader.join();
  EXPECT_EQ(received.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 200000-byte strings.
  EXPECT_TRUE(received == big);
}

TEST(SerialPort, WriteFailsWhenTheLineStalls) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  // 1 MiB is far more than a pty buffers, and nothing reads the master side, so the write must get
  // stuck part way.
  std::string big(1 << 20, 'x');
  auto start = Clock::now();
  try {
    port.Write(big, 200ms);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), ETIMEDOUT);
    // A stalled line has to be distinguishable from a lost device, because the device may still
    // recover.
    EXPECT_FALSE(e.DeviceGone());
  }
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(SerialPort, FlushDiscardsWhatCameIn) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  pty.Send("stale reading");
  // Flush can only discard what has already crossed the pty. Without this wait, late bytes of the
  // 13 could arrive after it and show up in the next Read.
  ASSERT_TRUE(WaitForBytes(port, 13));
  port.Flush();
  EXPECT_EQ(port.BytesWaiting(), 0u);
  EXPECT_EQ(port.Read(64, 50ms), "");
  pty.Send("fresh");
  ASSERT_TRUE(WaitForBytes(port, 5));
  EXPECT_EQ(port.Read(64, 1s), "fresh");
}

TEST(SerialPort, OpeningAMissingPathThrowsWithTheReason) {
  test::TempDir dir;
  TSerialPort port;
  std::string path = dir / "ttyS9";
  try {
    port.Open(path);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "Cannot open " + path + ": No such file or directory");
  }
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, OpeningSomethingNotATerminalThrows) {
  test::TempDir dir;
  // An ordinary file opens without trouble and fails only when it is treated as a terminal, so
  // Open must let go of a descriptor it already has.
  test::WriteFile(dir / "plain", "text");
  TSerialPort port;
  try {
    port.Open(dir / "plain");
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), ENOTTY);
  }
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, TheDeviceVanishing) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  pty.CloseMaster();
  // Linux hangs the slave up: reads report end of file (taken as EIO),
  // writes fail with EIO.
  try {
    port.Read(10, 1s);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_TRUE(e.DeviceGone()) << e.what();
    EXPECT_EQ(e.Error(), EIO);
    EXPECT_EQ(std::string(e.what()), "Device " + pty.SlaveName() + " is gone (read): Input/output error");
  }
  try {
    port.Write("ping");
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_TRUE(e.DeviceGone()) << e.what();
  }
  // The two errors above don't replace Close: it must still work on a device that has hung up.
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, DataAlreadyInIsReadBeforeTheVanishingShows) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  pty.Send("last");
  ASSERT_TRUE(WaitForBytes(port, 4));
  pty.CloseMaster();
  std::string got;
  try {
    while (got.size() < 4) {
      std::string more = port.Read(10, 1s);
      if (more.empty()) break;
      got += more;
    }
  } catch (const TSerialError&) {
    // Linux drops what a pty slave had buffered when it hangs up; the error
    // is then all that shows.
  }
  if (!got.empty()) {
    // Both outcomes are accepted, the whole word or nothing, but a fragment such as "la" fails.
    EXPECT_EQ(got, "last");
  }
  // Once the buffered data is used up or dropped, a hung-up line must throw and not look like a
  // quiet one that returns an empty string.
  EXPECT_THROW(port.Read(10, 1s), TSerialError);
}

TEST(SerialPort, ASymlinkServesAsThePath) {
  TPty pty;
  test::TempDir dir;
  std::string link = dir / "scanner";
  ASSERT_EQ(::symlink(pty.SlaveName().c_str(), link.c_str()), 0);
  TSerialPort port;
  port.Open(link);
  // Path gives back the name that was passed in, not the pty the link resolves to.
  EXPECT_EQ(port.Path(), link);
  pty.Send("via link");
  ASSERT_TRUE(WaitForBytes(port, 8));
  EXPECT_EQ(port.Read(64, 1s), "via link");
  port.Close();

  ASSERT_EQ(::unlink(link.c_str()), 0);
  try {
    // The same object is opened a second time after Close, and the error has to name the link that
    // was asked for.
    port.Open(link);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(link), std::string::npos);
  }
  EXPECT_FALSE(port.IsOpen());
}

// A step of what the far end sends: bytes, then a pause.
struct TSendStep {
  std::string Bytes;
  // The zero default lets a step be written as bytes alone, as in {"ef"}.
  std::chrono::milliseconds PauseAfter{0};
};

struct TReadExactlyCase {
  const char* Name;
  std::vector<TSendStep> Steps;
  size_t Count;
  std::chrono::milliseconds Timeout;
  std::string Expected;
  size_t LeftOver;                   // bytes still waiting afterwards
  std::chrono::milliseconds MinTime;  // the read waited at least this long
};

TEST(SerialPort, ReadExactlyWaitsForAllOrTheTimeLimit) {
  // In "in pieces" the last bytes leave after two 100 ms pauses, hence at least 180 ms. In "the
  // rest too late" the limit ends at 300 ms with "abc", and "def", sent at 700 ms, stays as 3
  // left-over bytes. A short result is returned, not thrown.
  const TReadExactlyCase cases[] = {
      {"all at once", {{"abcdef"}}, 6, 3s, "abcdef", 0, 0ms},
      {"in pieces", {{"ab", 100ms}, {"cd", 100ms}, {"ef"}}, 6, 3s, "abcdef", 0, 180ms},
      {"one short", {{"abcde"}}, 6, 300ms, "abcde", 0, 290ms},
      {"nothing", {}, 6, 300ms, "", 0, 290ms},
      {"more than asked", {{"abcdefgh"}}, 6, 3s, "abcdef", 2, 0ms},
      {"the rest too late", {{"abc", 700ms}, {"def"}}, 6, 300ms, "abc", 3, 290ms},
      {"binary bytes", {{std::string("\0\0\x03\xff\r\n", 6)}}, 6, 3s, std::string("\0\0\x03\xff\r\n", 6), 0, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new pty for each case keeps left-over bytes out of the next one.
    TPty pty;
    TSerialPort port;
    port.Open(pty.SlaveName());
    // Taken before the sender starts, so that its pauses count in full towards MinTime.
    const auto start = Clock::now();
    std::jthread sender([&] {
      for (const auto& step : c.Steps) {
        pty.Send(step.Bytes);
        std::this_thread::sleep_for(step.PauseAfter);
      }
    });
    std::string got = port.ReadExactly(c.Count, c.Timeout);
    const auto elapsed = Clock::now() - start;
    // In the late case the sender is still asleep when the read returns. Only after the join have
    // all steps been sent and can the left-over count be checked.
    sender.join();
    EXPECT_EQ(got, c.Expected);
    EXPECT_GE(elapsed, c.MinTime);
    if (c.LeftOver > 0) {
      ASSERT_TRUE(WaitForBytes(port, c.LeftOver));
    }
    EXPECT_EQ(port.BytesWaiting(), c.LeftOver);
  }
}

TEST(SerialPort, ReadExactlyOfNothingAndOfAVanishedDevice) {
  TPty pty;
  TSerialPort port;
  port.Open(pty.SlaveName());
  EXPECT_EQ(port.ReadExactly(0, 1s), "");
  pty.Send("par");
  ASSERT_TRUE(WaitForBytes(port, 3));
  pty.CloseMaster();
  // Part of the answer and then the device gone: the failure shows.
  try {
    // A time-out returns the bytes that came, but a vanished device throws even though 3 of the 6
    // had arrived.
    port.ReadExactly(6, 1s);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_TRUE(e.DeviceGone()) << e.what();
  }
  port.Close();
  EXPECT_THROW(port.ReadExactly(1, 10ms), TSerialError);
}

TEST(SerialPort, WhetherThePathStillLeadsToTheOpenDevice) {
  TPty first;
  TPty second;
  test::TempDir dir;
  const std::string link = dir / "scales";
  TSerialPort port;
  EXPECT_FALSE(port.PathStillLeadsHere()) << "not open";
  ASSERT_EQ(::symlink(first.SlaveName().c_str(), link.c_str()), 0);
  port.Open(link);
  EXPECT_TRUE(port.PathStillLeadsHere());

  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_FALSE(port.PathStillLeadsHere()) << "gone";
  ASSERT_EQ(::symlink(second.SlaveName().c_str(), link.c_str()), 0);
  EXPECT_FALSE(port.PathStillLeadsHere()) << "another device";
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // The link is a new one but leads to the first pty again, so what counts is the device reached
  // and not the link itself.
  ASSERT_EQ(::symlink(first.SlaveName().c_str(), link.c_str()), 0);
  EXPECT_TRUE(port.PathStillLeadsHere()) << "the same device again";
  port.Close();
  EXPECT_FALSE(port.PathStillLeadsHere());
}

TEST(SerialPort, MovesCloseAndNotOpen) {
  TPty pty;
  TSerialPort first;
  first.Open(pty.SlaveName());
  int fd = first.Handle();

  TSerialPort second(std::move(first));
  // The source must give up the descriptor, or its destructor would close the one that second now
  // uses.
  EXPECT_FALSE(first.IsOpen());
  ASSERT_TRUE(second.IsOpen());
  EXPECT_EQ(second.Handle(), fd);
  second.Write("moved");
  EXPECT_EQ(pty.Receive(5), "moved");

  TSerialPort third;
  third = std::move(second);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(third.Handle(), fd);

  third.Close();
  // A second Close must do nothing. The descriptor number might belong to another file by then.
  third.Close();
  EXPECT_FALSE(third.IsOpen());
  // F_GETFD fails on a number that isn't open, which shows that the descriptor itself was closed
  // and not merely forgotten by the object.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  try {
    third.Read(1, 10ms);
    FAIL() << "no error";
  } catch (const TSerialError& e) {
    EXPECT_EQ(e.Error(), EBADF);
  }
  EXPECT_THROW(third.Write("x"), TSerialError);
  EXPECT_THROW(third.BytesWaiting(), TSerialError);
  EXPECT_THROW(third.Flush(), TSerialError);
  EXPECT_THROW(third.Configure({}), TSerialError);

  {
    // Never closed by hand: the destructor has to do it at the end of the block.
    TSerialPort scoped;
    scoped.Open(pty.SlaveName());
    fd = scoped.Handle();
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace vesmer::hardware
