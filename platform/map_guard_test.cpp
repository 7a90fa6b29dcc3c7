#include "platform/map_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"

namespace tessor::platform {
namespace {

// One page of a file mapped with room for a second that the file does not have.
struct ShortMap {
  explicit ShortMap(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(page)), 0);
    at = static_cast<const char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
  }
  ~ShortMap() {
    ::munmap(const_cast<char*>(at), 2 * page);
    ::close(fd);
  }
  int fd = -1;
  size_t page = 0;
  const char* at = nullptr;
};

TEST(MapGuard, AFaultInsideTheGuardFailsTheCallAndTheThreadGoesOn) {
  testing::TempDir dir;
  ShortMap m(dir / "f");
  ASSERT_NE(m.at, MAP_FAILED);
  volatile char got = 0;
  struct Case {
    const char* name;
    const volatile char* read;
    bool ok;
  };
  const Case cases[] = {
      {"a byte the file holds", m.at, true},
      {"a byte past the file's end (SIGBUS)", m.at + m.page, false},
      {"an address nothing maps (SIGSEGV)", reinterpret_cast<const volatile char*>(16), false},
  };
  for (int round = 0; round < 2; ++round) {  // the second fault on the thread is taken too
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(guardFaults([&] { got = *c.read; }), c.ok);
    }
  }
  auto found = mappingOf(m.fd);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at, m.at);
  EXPECT_EQ(found->size, 2 * m.page);
  failGuardedCall();  // outside a guarded call: nothing happens
}

// The guard does not swallow faults elsewhere: they end the process as before.
TEST(MapGuardDeathTest, AFaultOutsideTheGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  // Killed by the signal, or ended by a sanitizer's own handler, which the guard hands it to.
  EXPECT_DEATH(
      {
        ShortMap m(dir / "f");
        (void)guardFaults([] {});
        volatile char got = m.at[m.page];
        (void)got;
      },
      "");
}

}  // namespace
}  // namespace tessor::platform
