// One Bot API emulator for a whole test suite of handlers run in this
// process, with the client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include "botdesk/internal/tgcore/tgcore.hpp"
#include "tests/support/tgemu.hpp"

namespace handlertest {

class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::StartTgEmu();
    ASSERT_TRUE(started) << started.error();
    emu_ = new testsupport::TgEmu(std::move(*started));
    botdesk::tgcore::Init(testsupport::kTestToken, emu_->base_url());
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(emu_, nullptr); }

  static inline testsupport::TgEmu* emu_ = nullptr;
};

}  // namespace handlertest
