// SPDX-License-Identifier: MIT
// One test desktop for a whole test program, with the program pointed at it as the application would be.
#pragma once

#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace sayquill::test {

/// A GoogleTest environment that starts a `Session` (SwaySession, KwinSession) before the first test and puts its
/// client environment into this process's, before Qt reads any of it (the session bus is opened at first use).
template <class Session> class DesktopEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        session = std::make_unique<Session>();
        for (const auto& [name, value] : session->client_env()) {
            env_.push_back(std::make_unique<ScopedEnv>(name, value));
        }
    }
    void TearDown() override {
        env_.clear();
        session.reset();
    }
    static inline std::unique_ptr<Session> session;

  private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

} // namespace sayquill::test
