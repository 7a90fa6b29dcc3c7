#include "lib/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "testing/files.h"
#include "testing/zip_writer.h"

namespace tessor::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::zipDir;
using testing::zipFile;
using testing::zipLink;

// Every path below `root`, relative to it, links not followed.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string failure(const Status& s) { return s.ok() ? std::string() : s.error().message(); }

TEST(ArchiveTest, ExtractsFoldersFilesAndLinksWithTheirModes) {
  TempDir dir;
  testing::writeZip(dir / "a.zip",
                    {zipDir("bin/"), zipFile("bin/run", "#!/bin/sh\n", 0755),
                     zipFile("lib/deep/data.txt", "data", 0600), zipLink("bin/data", "../lib/deep/data.txt"),
                     zipFile("plain", "p"), zipDir("empty/", 0750), zipFile("bin/setid", "s", 06755)});
  ASSERT_EQ(failure(extractFile(dir / "a.zip", dir / "out", {})), "");
  const mode_t mask = ::umask(022);
  ::umask(mask);

  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"bin", "bin/run", "bin/data", "lib", "lib/deep",
                                                      "lib/deep/data.txt", "plain", "empty", "bin/setid"}));
  EXPECT_EQ(testing::modeOf(dir / "out/bin/run"), 0755u & ~mask);
  EXPECT_EQ(testing::modeOf(dir / "out/lib/deep/data.txt"), 0600u & ~mask);
  EXPECT_EQ(testing::modeOf(dir / "out/empty"), 0750u & ~mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/bin/setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);  // no set-id bits from an archive
  EXPECT_TRUE(fs::is_symlink(dir / "out/bin/data"));
  EXPECT_EQ(fs::read_symlink(dir / "out/bin/data").string(), "../lib/deep/data.txt");
  EXPECT_EQ(testing::readFile(dir / "out/bin/data"), "data");
  EXPECT_EQ(testing::readFile(dir / "out/bin/run"), "#!/bin/sh\n");
}

// The archives the build makes come from its one packer (cmake/make-zip.js): they unpack with
// their folders and the launcher's exec bit, the checkout's umask leaves no trace, and the same
// files give the same bytes whatever their times on disk and the packing time zone.
TEST(ArchiveTest, ArchivesOfTheBuildsPackerUnpackAsPackedAndAreStable) {
  TempDir dir;
  fs::create_directories(dir / "src/pkg/sub");
  writeText(dir / "src/pkg/launcher", "#!/bin/sh\necho hi\n");
  writeText(dir / "src/pkg/sub/readme", "text");
  fs::permissions(dir / "src/pkg/launcher", fs::perms(0775));
  fs::permissions(dir / "src/pkg/sub/readme", fs::perms(0664));
  const std::string packer = std::string(TESSOR_SOURCE_DIR) + "/cmake/make-zip.js";
  auto pack = [&](const std::string& zip, const std::string& tz) {
    const std::string cmd = "TZ=" + tz + " node '" + packer + "' '" + dir.path() + "/" + zip + "' '" + dir.path() +
                            "/src' --prefix=top pkg";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(pack("a.zip", "UTC"), 0);

  auto reader = Reader::open(dir / "a.zip");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::vector<std::string> names;
  for (const Entry& e : (*reader)->entries()) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"top/", "top/pkg/", "top/pkg/launcher", "top/pkg/sub/", "top/pkg/sub/readme"}));
  for (const auto& [name, kind, mode] :
       {std::tuple{"top/pkg/", EntryKind::Directory, 0755}, std::tuple{"top/pkg/launcher", EntryKind::File, 0755},
        std::tuple{"top/pkg/sub/readme", EntryKind::File, 0644}}) {
    const Entry* e = (*reader)->find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->kind, kind) << name;
    EXPECT_EQ(e->mode, mode) << name;
  }

  ASSERT_EQ(failure(extractFile(dir / "a.zip", dir / "out", {.innerFolder = "top"})), "");
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"pkg", "pkg/launcher", "pkg/sub", "pkg/sub/readme"}));
  EXPECT_EQ(testing::modeOf(dir / "out/pkg/launcher") & 0100, 0100u);
  EXPECT_EQ(testing::modeOf(dir / "out/pkg/sub/readme") & 0111, 0u);

  const auto earlier = fs::last_write_time(dir / "src/pkg/launcher") - std::chrono::hours(24 * 400);
  for (const char* f : {"src", "src/pkg", "src/pkg/sub", "src/pkg/launcher", "src/pkg/sub/readme"})
    fs::last_write_time(dir / f, earlier);
  ASSERT_EQ(pack("b.zip", "Pacific/Kiritimati"), 0);
  EXPECT_EQ(testing::readFile(dir / "b.zip"), testing::readFile(dir / "a.zip"));
}

TEST(ArchiveTest, EntriesWithoutUnixModesFollowTheUmask) {
  TempDir dir;
  auto file = zipFile("f", "x");
  file.unixMode = false;
  auto sub = zipDir("d/");
  sub.unixMode = false;
  testing::writeZip(dir / "a.zip", {file, sub});
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(failure(extractFile(dir / "a.zip", dir / "out", {})), "");
  EXPECT_EQ(testing::modeOf(dir / "out/f"), 0666u & ~mask);
  EXPECT_EQ(testing::modeOf(dir / "out/d"), 0777u & ~mask);
}

TEST(ArchiveTest, InnerFolderIsUnpackedWithoutItsPrefix) {
  TempDir dir;
  testing::writeZip(dir / "a.zip",
                    {zipDir("pkg-1.0/"), zipFile("pkg-1.0/main.js", "m"), zipFile("pkg-1.0/src/c.js", "c"),
                     zipFile("other/x", "x"), zipFile("pkg-1.0x/y", "y")});
  ASSERT_EQ(failure(extractFile(dir / "a.zip", dir / "out", {.innerFolder = "pkg-1.0"})), "");
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"main.js", "src", "src/c.js"}));

  Status none = extractFile(dir / "a.zip", dir / "none", {.innerFolder = "pkg-2.0"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorDomain::Own, kNothingUnder));
  EXPECT_THAT(none.error().message(), HasSubstr("pkg-2.0"));
}

// Each archive is refused as a whole before anything is written, and nothing appears beside the
// target either.
TEST(ArchiveTest, RefusesEntriesThatLeaveTheTarget) {
  struct Case {
    const char* what;
    std::vector<testing::ZipEntry> entries;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"parent folder", {zipFile("ok", "1"), zipFile("../x", "evil")}, ""},
      {"parent inside a path", {zipFile("a/../../x", "evil")}, ""},
      {"parent after the inner folder", {zipFile("pkg/../x", "evil")}, "pkg"},
      {"absolute path", {zipFile("/tmp/tessor-archive-absolute", "evil")}, ""},
      {"back-slash parent", {zipFile("..\\x", "evil")}, ""},
      {"back-slash separator", {zipFile("a\\..\\..\\x", "evil")}, ""},
      {"link to the parent", {zipLink("l", "../x")}, ""},
      {"link out of a sub-folder", {zipLink("a/l", "../../x")}, ""},
      {"link out of the inner folder", {zipLink("pkg/l", "../x")}, "pkg"},
      {"absolute link", {zipLink("l", "/etc/passwd")}, ""},
      {"link climbing after a name", {zipLink("l", "a/../../x")}, ""},
      {"back-slash link", {zipLink("l", "..\\x")}, ""},
      {"link used as a folder", {zipLink("l", "."), zipFile("l/x", "evil")}, ""},
      {"link to a folder used as a folder", {zipDir("sub/"), zipLink("l", "sub"), zipDir("l/d/")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::writeZip(dir / "a.zip", c.entries);
    const auto before = tree(dir.path());
    Status s = extractFile(dir / "a.zip", dir / "out", {.innerFolder = c.inner});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorDomain::Own, kUnsafeEntry)) << s.error().message();
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_FALSE(fs::exists("/tmp/tessor-archive-absolute"));
  }
}

// A link already on disk (an earlier unpacking, or a planted one) is never walked through.
TEST(ArchiveTest, NeverWritesThroughALinkOnDisk) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/sub");
  testing::writeZip(dir / "a.zip", {zipFile("sub/x", "evil")});
  Status s = extractFile(dir / "a.zip", dir / "out", {});
  ASSERT_FALSE(s.ok());
  // The kernel reports a link opened as a folder without following as ELOOP or ENOTDIR.
  EXPECT_THAT(s.error().codeIn(ErrorDomain::Errno), ::testing::AnyOf(ELOOP, ENOTDIR)) << s.error().message();
  EXPECT_TRUE(tree(dir / "elsewhere").empty());
}

TEST(ArchiveTest, ReplacesFilesAndLinksInPlaceWithoutFollowingThem) {
  TempDir dir;
  fs::create_directories(dir / "out");
  writeText(dir / "out/f", "old");
  writeText(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "out/g");
  testing::writeZip(dir / "a.zip", {zipFile("f", "new"), zipFile("g", "also new")});
  ASSERT_EQ(failure(extractFile(dir / "a.zip", dir / "out", {})), "");
  EXPECT_EQ(testing::readFile(dir / "out/f"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "out/g"));
  EXPECT_EQ(testing::readFile(dir / "out/g"), "also new");
  EXPECT_EQ(testing::readFile(dir / "outside"), "keep");
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"f", "g"}));  // no temporary names left
}

TEST(ArchiveTest, FailureRemovesWhatItCreatedOrKeepsItWhenAsked) {
  // "x" is a folder by the time the file "x" is placed: the file cannot go there.
  const std::vector<testing::ZipEntry> entries = {zipDir("x/"), zipFile("a/b", "b"), zipFile("x", "file")};
  for (OnFailure onFailure : {OnFailure::RemoveCreated, OnFailure::Keep}) {
    TempDir dir;
    fs::create_directories(dir / "out");
    writeText(dir / "out/earlier", "e");
    testing::writeZip(dir / "a.zip", entries);
    Status s = extractFile(dir / "a.zip", dir / "out", {.onFailure = onFailure});
    ASSERT_FALSE(s.ok());
    if (onFailure == OnFailure::RemoveCreated) {
      EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"earlier"}));
    } else {
      EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"earlier", "x", "a", "a/b"}));
    }
  }
}

TEST(ArchiveTest, StopsWhenAsked) {
  TempDir dir;
  testing::writeZip(dir / "a.zip", {zipFile("a/b", "b")});
  std::stop_source stop;
  stop.request_stop();
  Status s = extractFile(dir / "a.zip", dir / "out", {.stop = stop.get_token()});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, kStopped));
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_TRUE(tree(dir / "out").empty());

  auto reader = Reader::open(dir / "a.zip");
  ASSERT_TRUE(reader.ok());
  Status read =
      (*reader)->readTo((*reader)->entries()[0], [](std::string_view) { return Status::Ok(); }, stop.get_token());
  EXPECT_TRUE(!read.ok() && read.error().is(ErrorDomain::Own, kStopped));
}

TEST(ArchiveTest, CapsTheInflatedBytes) {
  TempDir dir;
  // Highly compressible: a few kilobytes on disk.
  testing::writeZip(dir / "a.zip", {zipFile("small", "s"), zipFile("big", std::string(4 << 20, 'z'))});
  ASSERT_LT(fs::file_size(dir / "a.zip"), 64u * 1024);
  Status s = extractFile(dir / "a.zip", dir / "out", {.maxInflatedBytes = 1 << 20});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, kTooLarge));
  EXPECT_TRUE(tree(dir / "out").empty());

  auto reader = Reader::open(dir / "a.zip");
  ASSERT_TRUE(reader.ok());
  auto whole = (*reader)->read(*(*reader)->find("big"), 1 << 20);
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().is(ErrorDomain::Own, kTooLarge));
}

// A whole read takes the entry in one go and holds the cap to the byte, whatever the entry's size
// against the cap and against the reader's own pieces.
TEST(ArchiveTest, ReadsAWholeEntryUpToItsCap) {
  constexpr uint64_t kCap = 300 * 1024;
  struct Case {
    const char* what;
    size_t size;
    bool refused;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"a page", 4096, false},
      {"one below the cap", kCap - 1, false},
      {"the cap", kCap, false},
      {"one past the cap", kCap + 1, true},
      {"far past the cap", 4 * kCap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    const std::string zip = testing::zipBytes({zipFile("f", bytes)});
    auto reader = Reader::openMemory(zip, "mem");
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto read = (*reader)->read(*(*reader)->find("f"), kCap);
    if (c.refused) {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().is(ErrorDomain::Own, kTooLarge)) << read.error().message();
    } else {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, bytes);
    }
  }
}

TEST(ArchiveTest, DamagedArchivesGiveAClearError) {
  TempDir dir;
  const std::string bytes = testing::zipBytes({zipFile("a", std::string(10000, 'a')), zipFile("b", "bbbb")});
  struct Case {
    const char* what;
    std::string data;
  };
  std::string flipped = bytes;
  // The first entry's compressed data starts after its 30-byte local header and 1-byte name.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x55);
  const std::vector<Case> cases = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"tail cut", bytes.substr(0, bytes.size() - 10)},
      {"not a zip", "just some text"},
      {"empty file", ""},
      {"damaged data", flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(dir / "bad.zip", c.data);
    Status s = extractFile(dir / "bad.zip", dir / "out", {});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorDomain::Own, kDamaged)) << s.error().message();
    EXPECT_THAT(s.error().message(), HasSubstr("damaged or truncated archive"));
    EXPECT_THAT(s.error().message(), HasSubstr(dir / "bad.zip"));
    EXPECT_TRUE(tree(dir / "out").empty());
  }

  auto memory = Reader::openMemory(std::string_view(bytes).substr(0, 100), "web UI");
  ASSERT_FALSE(memory.ok());
  EXPECT_TRUE(memory.error().is(ErrorDomain::Own, kDamaged));
  EXPECT_THAT(memory.error().message(), HasSubstr("web UI"));

  Status missing = extractFile(dir / "missing.zip", dir / "out", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().codeIn(ErrorDomain::Errno), ENOENT);

  // A FIFO without a writer in an archive's place would hold the opening for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  for (const std::string& path : {dir / "fifo.zip", std::string("/dev/zero"), dir / "."}) {
    SCOPED_TRACE(path);
    Status s = extractFile(path, dir / "out", {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().codeIn(ErrorDomain::Errno), EINVAL) << s.error().message();
    EXPECT_THAT(s.error().message(), HasSubstr("not a regular file"));
  }
}

TEST(ArchiveTest, ReadsEntriesFromMemory) {
  const std::string bytes = testing::zipBytes({zipDir("d/"), zipFile("d/x.txt", "hello", 0640), zipLink("l", "d")});
  auto reader = Reader::openMemory(bytes, "mem");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const Entry* x = (*reader)->find("d/x.txt");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->kind, EntryKind::File);
  EXPECT_EQ(x->mode, 0640);
  EXPECT_EQ(x->size, 5u);
  EXPECT_EQ((*reader)->find("d/")->kind, EntryKind::Directory);
  EXPECT_EQ((*reader)->find("l")->kind, EntryKind::Symlink);
  EXPECT_EQ((*reader)->find("x.txt"), nullptr);
  auto text = (*reader)->read(*x, 5);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hello");
}

}  // namespace
}  // namespace tessor::archive
