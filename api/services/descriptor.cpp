#include "api/services/descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/thread_annotations.h"

namespace tessor::services {
namespace {

std::string gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace

CompressedDescriptor compressedDescriptor(const google::protobuf::Descriptor* message) {
  static Mutex mu;
  static std::map<const google::protobuf::FileDescriptor*, std::shared_ptr<const std::string>> cache GUARDED_BY(mu);

  CompressedDescriptor r;
  for (const auto* d = message; d; d = d->containing_type()) r.path.push_back(d->index());
  std::reverse(r.path.begin(), r.path.end());

  const auto* file = message->file();
  MutexLock lock(mu);
  auto& slot = cache[file];
  if (!slot) {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    slot = std::make_shared<const std::string>(gzip(proto.SerializeAsString()));
  }
  r.gzipped = slot;
  return r;
}

}  // namespace tessor::services
