// The real filter module for the host tests, owned as a toolkit host owns
// it and loaded once per test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/filter_host.h"

namespace host_tests {

inline const filter_host::FilterModule &filter() {
    static const std::unique_ptr<filter_host::FilterModule> m = [] {
        std::string error;
        auto f = filter_host::FilterModule::open(GEMIMG_MODULE_PATH, error);
        if (!f) ADD_FAILURE() << error;
        return f;
    }();
    return *m;
}

} // namespace host_tests
