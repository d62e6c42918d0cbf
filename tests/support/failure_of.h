// Catching the Failure an expression throws, to check its kind and text.
#pragma once

#include <gtest/gtest.h>

#include "base/failure.h"

namespace mds::testing {

// The Failure that `f()` throws; records a test failure when it throws none.
template <typename F>
Failure failure_of(F&& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e;
  }
  ADD_FAILURE() << "no failure thrown";
  return Failure(FailureKind::BadReply, "");
}

}  // namespace mds::testing
