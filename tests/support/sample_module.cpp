/*
 * Registers, during static initialization, a function that turns 3 into 7.
 */
#include "platform/module_loader.hpp"

namespace {

int answer(int x) { return x * 2 + 1; }

const platform::module_loader::Registration registration{"tests.support.sample", "answer", &answer};

}  // namespace
