// A death test's stderr matcher without a regular expression: whether the
// text holds `part`. Under the address sanitizer, glibc's regexec can wait
// forever on a lock in the parent of a death test whose child ran the device
// test back ends; plain substring search has no lock.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace torvex::fixture {

class StderrContains : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit StderrContains(std::string part) : part_(std::move(part)) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    return text.find(part_) != std::string::npos;
  }
  void DescribeTo(std::ostream* os) const override { *os << "contains \"" << part_ << "\""; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "does not contain \"" << part_ << "\""; }

 private:
  std::string part_;
};

inline ::testing::Matcher<const std::string&> stderr_contains(std::string part) {
  return ::testing::MakeMatcher(new StderrContains(std::move(part)));
}

}  // namespace torvex::fixture
