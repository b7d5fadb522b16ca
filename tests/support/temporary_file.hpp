// A file name of its own in the test's temporary directory, removed again at the end of scope,
// and what a file holds, read back.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

class temporary_file {
 public:
  // A new empty file whose name starts with `stem`: never one that another test, or another
  // run of this one, is using.
  explicit temporary_file(const std::string& stem)
      : path_(::testing::TempDir() + stem + ".XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0) << "mkstemp " << path_;
    if (fd >= 0) {
      ::close(fd);
    }
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  temporary_file(temporary_file&&) = delete;
  temporary_file& operator=(temporary_file&&) = delete;
  ~temporary_file() { (void)std::remove(path_.c_str()); }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every byte of the file at `path`; "" when it cannot be read.
inline std::string contents_of(const std::filesystem::path& path) {
  const std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace testing_support
