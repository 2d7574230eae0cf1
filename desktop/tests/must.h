#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "platform/result.h"

// The value of a result that must have succeeded; a failure fails the test.
template <class T>
T must(platform::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error();
    return T{};
  }
  return std::move(r.value());
}

inline void must(platform::Result<void> r) {
  if (!r) ADD_FAILURE() << r.error();
}
