#include "api/services/descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "lib/task.h"
#include "ptypes/objectid/objectid.pb.h"
#include "services/api/v1/api.pb.h"

namespace tessor::services {
namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(CompressedDescriptor, CompressedOnceForConcurrentCallersAndDecompressesToTheFile) {
  std::vector<std::shared_ptr<const std::string>> got(16);
  std::vector<Task> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back("reader",
                         [&got, i] { got[i] = compressedDescriptor(::api::v1::Track::descriptor()).gzipped; });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  // Another message of the same file shares the bytes.
  EXPECT_EQ(compressedDescriptor(::api::v1::Album::descriptor()).gzipped.get(), got[0].get());

  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(gunzip(*got[0])));
  EXPECT_EQ(file.name(), "services/api/v1/api.proto");
  EXPECT_EQ(file.message_type_size(), 39);
  EXPECT_EQ(file.service_size(), 1);
}

TEST(CompressedDescriptor, IndexPaths) {
  EXPECT_EQ(compressedDescriptor(::api::v1::Empty::descriptor()).path, std::vector<int>{0});
  EXPECT_EQ(compressedDescriptor(::api::v1::Track::descriptor()).path, std::vector<int>{35});
  EXPECT_EQ(compressedDescriptor(::api::v1::Watchfolder::descriptor()).path, std::vector<int>{38});
  EXPECT_EQ(compressedDescriptor(::api::v1::User::GaParams::descriptor()).path, (std::vector<int>{36, 0}));
  EXPECT_EQ(compressedDescriptor(::api::v1::User::Subscriptions::descriptor()).path, (std::vector<int>{36, 2}));
  EXPECT_EQ(compressedDescriptor(::api::v1::User::Profile::PriceVersion::descriptor()).path,
            (std::vector<int>{36, 1, 0}));
  EXPECT_EQ(compressedDescriptor(::rarezadozad::protobuf::ObjectId::descriptor()).path, std::vector<int>{0});
}

}  // namespace
}  // namespace tessor::services
