/*
 * Implements the POSIX-backed test helpers. TempDir creates a unique directory with mkdtemp and
 * removes it recursively on destruction. StderrCapture swaps descriptor 2 for an anonymous
 * temporary file, then swaps it back and reads that file in Take, which the destructor also calls.
 */
#include "support/posix_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quarvel::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X characters in place,
    // which is why the template is a mutable string; failure aborts the process.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quarvel-test-XXXXXX";
    if (::mkdtemp(templ.data()))
        dir_ = templ;
    else
        std::abort();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

StderrCapture::StderrCapture() {
    // Flushing first keeps output buffered before the capture from landing in the capture file.
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    if (!tmp) std::abort();
    // The duplicate keeps the temporary file open after fclose, so the captured data live only as
    // long as this descriptor.
    capture_fd_ = ::dup(::fileno(tmp));
    std::fclose(tmp);
    saved_fd_ = ::dup(STDERR_FILENO);
    if (capture_fd_ < 0 || saved_fd_ < 0 || ::dup2(capture_fd_, STDERR_FILENO) < 0) std::abort();
}

StderrCapture::~StderrCapture() { (void)Take(); }

std::string StderrCapture::Take() {
    // Once Take has run, saved_fd_ is -1, so a second Take and the destructor return an empty
    // string.
    if (saved_fd_ < 0) return {};
    std::fflush(stderr);
    ::dup2(saved_fd_, STDERR_FILENO);
    ::close(saved_fd_);
    saved_fd_ = -1;
    std::string text;
    char buf[512];
    ::lseek(capture_fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(capture_fd_, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(capture_fd_);
    capture_fd_ = -1;
    return text;
}

}  // namespace quarvel::test
