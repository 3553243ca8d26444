#pragma once
// Sets the process umask for one scope, so mode checks do not depend on the
// caller's umask.

#include <sys/stat.h>

namespace kestrane::testing {

class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t saved_;
};

}  // namespace kestrane::testing
