#pragma once
// The compressed schema form of a generated message: the gzip-compressed serialized schema file
// and the message's index path in it (its place among the file's messages, then among its
// parent's nested messages). Each file is compressed once per process, on first request.

#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>
#include <vector>

namespace tessor::services {

struct CompressedDescriptor {
  std::shared_ptr<const std::string> gzipped;
  std::vector<int> path;
};

CompressedDescriptor compressedDescriptor(const google::protobuf::Descriptor* message);

}  // namespace tessor::services
