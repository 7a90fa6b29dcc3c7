// What a server sends on a call's stream, as a script of the events the HTTP/2 session delivers
// (header blocks and their fields, body chunks, a reset, the end of the stream): any script ends
// the call with the reply or a gRPC status error, the reply never beyond the receive bound, and
// the outcome does not depend on how the body was cut into chunks.
//
// Input: one byte of settings (bits 0-2 the receive bound, bit 3 the deadline passed), then
// events, each an opcode byte and its operands.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/grpc/reply.h"

namespace {

using tessor::grpc::Reply;

constexpr size_t kBounds[] = {0, 1, 5, 16, 64, 1024, 1 << 16, tessor::grpc::kMaxReceiveMessageSize};

// Fields a gRPC server sends, so that short inputs get past the status and content-type checks.
constexpr std::pair<std::string_view, std::string_view> kCommonFields[] = {
    {":status", "200"},      {"content-type", "application/grpc"},       {"grpc-status", "0"},
    {"grpc-encoding", "s2"}, {"grpc-message", "bad%20thing%"},           {"grpc-status", "13"},
    {":status", "100"},      {"content-type", "application/grpc+proto"},
};

enum Op : uint8_t { BeginHeaders, Field, EndHeaders, Data, Reset, RemoteEnd, Close, CommonField };

struct Event {
  Op op;
  std::string a;
  std::string b;
  uint32_t code = 0;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::vector<Event> parseScript(Input& in) {
  std::vector<Event> events;
  while (!in.empty()) {
    Event e{static_cast<Op>(in.byte() % 8), {}, {}, 0};
    switch (e.op) {
      case Field: {
        e.a = in.bytes(in.byte());
        e.b = in.bytes(in.byte());
        break;
      }
      case Data: {
        size_t n = static_cast<size_t>(in.byte()) << 8;
        n |= in.byte();
        e.a = in.bytes(n);
        break;
      }
      case Reset:
      case Close:
        e.code = in.byte() % 16;
        break;
      case CommonField:
        e.code = in.byte() % std::size(kCommonFields);
        break;
      default:
        break;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Plays the events as the channel's session callbacks do; `piece` > 0 cuts each body chunk into
// pieces of that many bytes.
tessor::Result<std::string> play(const std::vector<Event>& events, size_t bound, bool late, size_t piece) {
  Reply r;
  r.maxReceive = bound;
  for (const auto& e : events) {
    switch (e.op) {
      case BeginHeaders:
        r.beginHeaders();
        break;
      case Field:
        (void)r.takeField(e.a, e.b);
        break;
      case CommonField:
        (void)r.takeField(kCommonFields[e.code].first, kCommonFields[e.code].second);
        break;
      case EndHeaders:
        r.endHeaders();
        break;
      case Data: {
        // The session hands over no empty chunks; the channel drops body bytes once it stopped
        // the stream.
        const auto* p = reinterpret_cast<const uint8_t*>(e.a.data());
        for (size_t left = e.a.size(); left > 0 && !r.abort;) {
          size_t n = piece == 0 ? left : std::min(piece, left);
          (void)r.takeBody(p, n);
          p += n;
          left -= n;
        }
        break;
      }
      case Reset:
        r.resetByServer = e.code;
        break;
      case RemoteEnd:
        r.remoteEnded = true;
        break;
      case Close:
        r.closeCode = e.code;
        break;
    }
  }
  if (r.messages > 1) std::abort();
  (void)r.hasStatus();
  return r.finish(late);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in(data, size);
  const uint8_t settings = in.byte();
  const size_t bound = kBounds[settings & 7];
  const bool late = (settings & 8) != 0;
  const auto events = parseScript(in);

  auto whole = play(events, bound, late, 0);
  if (whole.ok()) {
    if (whole->size() > bound) std::abort();
  } else {
    auto code = whole.error().codeIn(tessor::ErrorDomain::Grpc);
    if (!code || *code <= 0) std::abort();
    if (whole.error().message().rfind("rpc error: code = ", 0) != 0) std::abort();
  }
  for (size_t piece : {size_t{1}, size_t{3}}) {
    auto cut = play(events, bound, late, piece);
    if (cut.ok() != whole.ok()) std::abort();
    if (cut.ok() ? *cut != *whole : cut.error().message() != whole.error().message()) std::abort();
  }
  return 0;
}
