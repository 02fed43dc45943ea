#pragma once
// A pseudo-terminal for tests of serial devices: the slave side is the
// device path the code under test opens, the test writes and reads the master.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace vesmer::test {

class TPty {
 public:
  TPty() {
    if (openpty(&FMaster, &FSlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    FSlaveName = ttyname(FSlave);
  }
  ~TPty() {
    CloseMaster();
    ::close(FSlave);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const std::string& SlaveName() const { return FSlaveName; }
  void CloseMaster() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }
  // Writes all of it to the master.
  void Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(FMaster, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // Exactly `count` bytes from the master, or fewer when nothing comes for `timeout`.
  std::string Receive(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::string result;
    while (result.size() < count) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(FMaster, buffer, std::min(sizeof buffer, count - result.size()));
      if (n <= 0) break;
      result.append(buffer, static_cast<size_t>(n));
    }
    return result;
  }

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlaveName;
};

}  // namespace vesmer::test
