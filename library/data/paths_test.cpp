/*
 * Checks the path helpers against tables of cases: folder matching that is byte-exact, with no
 * pattern meaning, no case folding and no match across a partial element, and cleaning of folder
 * paths. The relative case is compared with the working directory read at run time, so its
 * expected value is computed rather than written out.
 */
#include "library/data/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/assert.h"

namespace tessor::data {
namespace {

TEST(FolderMatch, IsTheFolderOrAPathBelowIt) {
  struct Case {
    const char* path;
    const char* folder;
    bool match;
  } cases[] = {
      {"/music", "/music", true},
      {"/music/a.mp3", "/music", true},
      {"/music/x/y/a.mp3", "/music", true},
      {"/music live/a.mp3", "/music", false},
      {"/musicals/a.mp3", "/music", false},
      {"/mus", "/music", false},
      // A folder path that ends with a separator matches everything below it.
      {"/a.mp3", "/", true},
      {"/music/a.mp3", "/music/", true},
      {"/music", "/music/", false},
      // Pattern characters, blanks and bytes that are not UTF-8 mean themselves.
      {"/m.s/a.mp3", "/m.s", true},
      {"/mXs/a.mp3", "/m.s", false},
      {"/a+b (live) [2001]/t.flac", "/a+b (live) [2001]", true},
      {"/a/t.flac", "/a+b (live) [2001]", false},
      {"/x*/t.flac", "/x*", true},
      {"/xyz/t.flac", "/x*", false},
      {"/x?/t.flac", "/x?", true},
      {"/xa/t.flac", "/x?", false},
      {"/^$\\/t.flac", "/^$\\", true},
      {"/\xff\xfe/t.flac", "/\xff\xfe", true},
      {"/\xff\xfd/t.flac", "/\xff\xfe", false},
      {"/Music/a.mp3", "/music", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFolderMatch(c.path, c.folder), c.match) << c.path << " in " << c.folder;
}

TEST(Paths, CleanAndNormalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/music/", "/music"},
      {"/music//a/./b/", "/music/a/b"},
      {"/music/a/../b", "/music/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/a b/ c ", "/a b/ c "},
      {"/\xff/", "/\xff"},
  };
  // Every row is absolute, so normaliseFolderPath reduces to cleanPath and never reads the working
  // directory.
  for (const auto& c : cases) {
    auto r = normaliseFolderPath(c.in);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_FALSE(normaliseFolderPath("").ok());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The trailing separator of "rel/dir/" is dropped and the working directory is put in front:
  // with a working directory of /home/u this gives /home/u/rel/dir.
  EXPECT_EQ(*normaliseFolderPath("rel/dir/"), cleanPath(std::string(cwd) + "/rel/dir"));
  // cleanPath alone keeps a leading ".." that a relative path cannot resolve; normaliseFolderPath
  // avoids this by making the path absolute first.
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(baseName("/music/Best Of/"), "Best Of");
  EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace tessor::data
