// A fixture that starts each test with fresh kernel controls and fails it when
// the test left a buffer or a handle behind.
#pragma once

#include <gtest/gtest.h>

#include "support/files.h"
#include "tavcore/tavcore.h"

namespace testing_support {

class KernelChecked : public ::testing::Test {
protected:
    void SetUp() override { tavResetControls(); }
    void TearDown() override {
        EXPECT_EQ(tavLiveAllocations(), 0) << "a buffer leaked";
        EXPECT_EQ(tavLiveHandles(), 0) << "a handle leaked";
        tavResetControls();
    }
    ScratchDir dir;
};

} // namespace testing_support
