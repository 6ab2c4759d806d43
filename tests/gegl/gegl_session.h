// GEGL started once for a test program, with the operation's module loaded
// from the build (NIVREL_GEGL_MODULE_DIR).
#pragma once

#include <gegl.h>
#include <gtest/gtest.h>

namespace gegl_test {

class GeglSession : public ::testing::Environment {
 public:
  void SetUp() override {
    gegl_init(nullptr, nullptr);
    gegl_load_module_directory(NIVREL_GEGL_MODULE_DIR);
  }
  void TearDown() override { gegl_exit(); }
};

}  // namespace gegl_test
