// Test support for the descriptor backend: a scratch directory of real
// files, and a capture of what is written to the standard error stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Path of a file in the directory; the file itself is not created.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Creates (or replaces) the file with these bytes and returns its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

  private:
    std::string dir_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Redirects descriptor 2 into a temporary file until Take() or destruction.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores the standard error stream and returns what was written.
    std::string Take();

  private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
};

}  // namespace quarvel::test
