// The exported interface as a host sees it: the shared library loaded by
// name, every export by its plain name, the NULL-handle results.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include "common/export_table.h"
#include "platform/sim/sim_host.h"

namespace {

using Fn0 = uint32_t(__attribute__((stdcall)) *)();
using Fn1 = uint32_t(__attribute__((stdcall)) *)(uint32_t);
using Fn2 = uint32_t(__attribute__((stdcall)) *)(uint32_t, uint32_t);
using Fn3 = uint32_t(__attribute__((stdcall)) *)(uint32_t, uint32_t, uint32_t);
using Fn4 = uint32_t(__attribute__((stdcall)) *)(uint32_t, uint32_t, uint32_t, uint32_t);
using Fn5 = uint32_t(__attribute__((stdcall)) *)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// Calls an export with a NULL handle and zero for every other argument.
uint32_t CallWithNullHandle(void* fn, int slots) {
  switch (slots) {
    case 1: return reinterpret_cast<Fn1>(fn)(0);
    case 2: return reinterpret_cast<Fn2>(fn)(0, 0);
    case 3: return reinterpret_cast<Fn3>(fn)(0, 0, 0);
    case 4: return reinterpret_cast<Fn4>(fn)(0, 0, 0, 0);
    case 5: return reinterpret_cast<Fn5>(fn)(0, 0, 0, 0, 0);
  }
  ADD_FAILURE() << "no caller for " << slots << " slots";
  return 0xDEAD;
}

class SharedLibrary : public testing::Test {
 protected:
  static void SetUpTestSuite() { handle_ = dlopen(MIVRA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
  static void TearDownTestSuite() {
    if (handle_) dlclose(handle_);
  }
  static void* handle_;
};
void* SharedLibrary::handle_ = nullptr;

TEST_F(SharedLibrary, ExportsEveryFunctionByItsPlainName) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  EXPECT_EQ(MIVRA_EXPORT_COUNT, 86);
  for (const MivraExportInfo& e : kMivraExports)
    EXPECT_NE(dlsym(handle_, e.name), nullptr) << e.name;
}

TEST_F(SharedLibrary, NullHandleGivesZeroAndTouchesNothing) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  for (const MivraExportInfo& e : kMivraExports) {
    if (e.rule == 6 || e.rule == 7) continue;  // no handle argument
    void* fn = dlsym(handle_, e.name);
    ASSERT_NE(fn, nullptr) << e.name;
    uint32_t result = CallWithNullHandle(fn, e.argSlots);
    switch (e.rule) {
      case 2: EXPECT_EQ(result & 0xFF, 0u) << e.name; break;  // only the low byte is defined
      case 5: break;                                           // no result
      default: EXPECT_EQ(result, 0u) << e.name;
    }
  }
}

TEST_F(SharedLibrary, HandlesComeAndGo) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  auto create = reinterpret_cast<void*(__attribute__((stdcall)) *)()>(
      dlsym(handle_, "Mivra_CreateCUSBDevice"));
  auto destroy = reinterpret_cast<void(__attribute__((stdcall)) *)(void*)>(
      dlsym(handle_, "Mivra_DestroyCUSBDevice"));
  ASSERT_TRUE(create && destroy);
  void* a = create();
  void* b = create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  destroy(a);
  destroy(b);
  destroy(nullptr);
}

}  // namespace
