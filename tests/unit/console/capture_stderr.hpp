#pragma once
// Redirects file descriptor 2 to a temporary file for the lifetime of the object.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmor::console::testing {

class CaptureStderr {
  public:
    CaptureStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        EXPECT_NE(file_, nullptr);
        ::dup2(::fileno(file_), 2);
    }
    ~CaptureStderr() { restore(); }

    // Everything written to descriptor 2 so far; the redirection ends.
    std::string finish() {
        restore();
        std::string text;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
            text.append(buf, n);
        }
        return text;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace velmor::console::testing
