#pragma once
// The typed record layer over the store's buckets: records of one kind live in the bucket named
// after the kind, under the MessagePack encoding of their key text. Every call runs inside a
// transaction the caller gives, so sequences of calls can share one.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/data/codec.h"
#include "library/data/kv.h"
#include "library/data/records.h"

namespace tessor::data {

template <typename R>
struct Query {
  std::function<bool(const R&)> where;           // every record when empty
  std::function<bool(const R&, const R&)> less;  // the store's key order when empty
  size_t limit = 0;                              // no limit when 0
};

template <typename R>
class Table {
 public:
  static constexpr std::string_view bucket = BucketOf<R>::name;

  // A missing record fails with kv::kNotFound.
  static Result<R> Get(kv::Txn& tx, std::string_view key) {
    ASSIGN_OR_RETURN(auto v, tx.Get(bucket, mp::encodeKey(key)));
    if (!v) return kv::notFoundError();
    return decodeIn(*v);
  }
  // Fails with kv::kExists when a record is stored under the key.
  static Status Insert(kv::Txn& tx, std::string_view key, const R& r) {
    return tx.Put(bucket, mp::encodeKey(key), encode(r), true);
  }
  static Status Upsert(kv::Txn& tx, std::string_view key, const R& r) {
    return tx.Put(bucket, mp::encodeKey(key), encode(r));
  }
  // Fails with kv::kNotFound when no record is stored under the key.
  static Status Update(kv::Txn& tx, std::string_view key, const R& r) {
    std::string k = mp::encodeKey(key);
    ASSIGN_OR_RETURN(auto v, tx.Get(bucket, k));
    if (!v) return kv::notFoundError();
    return tx.Put(bucket, k, encode(r));
  }
  // Fails with kv::kNotFound when no record is stored under the key.
  static Status Delete(kv::Txn& tx, std::string_view key) { return tx.Del(bucket, mp::encodeKey(key)); }

  // Every record in the store's key order, with its key text.
  static Status ForEach(kv::Txn& tx, const std::function<Status(const std::string&, const R&)>& fn) {
    return tx.Scan(bucket, [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
      ASSIGN_OR_RETURN(auto r, decodeIn(v));
      TRY(fn(keyText(k), r));
      return kv::Txn::Step{};
    });
  }

  static Result<std::vector<R>> Find(kv::Txn& tx, const Query<R>& q = {}) {
    std::vector<R> out;
    const bool early = q.limit != 0 && !q.less;
    TRY(tx.Scan(bucket, [&](std::string_view, std::string_view v) -> Result<kv::Txn::Step> {
      ASSIGN_OR_RETURN(auto r, decodeIn(v));
      if (!q.where || q.where(r)) out.push_back(std::move(r));
      if (early && out.size() >= q.limit) return kv::Txn::Step{kv::Txn::Step::Stop, {}};
      return kv::Txn::Step{};
    }));
    if (q.less) std::stable_sort(out.begin(), out.end(), q.less);
    if (q.limit != 0 && out.size() > q.limit) out.resize(q.limit);
    return out;
  }

  static Result<size_t> Count(kv::Txn& tx, const std::function<bool(const R&)>& where = {}) {
    if (!where) return tx.Count(bucket);
    size_t n = 0;
    TRY(tx.Scan(bucket, [&](std::string_view, std::string_view v) -> Result<kv::Txn::Step> {
      ASSIGN_OR_RETURN(auto r, decodeIn(v));
      if (where(r)) ++n;
      return kv::Txn::Step{};
    }));
    return n;
  }

  // Changes every matching record with `change` (given its key text too); returns how many.
  static Result<size_t> UpdateWhere(kv::Txn& tx, const std::function<bool(const R&)>& where,
                                    const std::function<void(const std::string&, R&)>& change) {
    size_t n = 0;
    TRY(tx.Scan(bucket, [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
      ASSIGN_OR_RETURN(auto r, decodeIn(v));
      if (where && !where(r)) return kv::Txn::Step{};
      change(keyText(k), r);
      ++n;
      return kv::Txn::Step{kv::Txn::Step::Replace, encode(r)};
    }));
    return n;
  }

  // Deletes every matching record; `each`, when given, sees each one (and its key text) first.
  // Returns how many.
  static Result<size_t> DeleteWhere(kv::Txn& tx, const std::function<bool(const R&)>& where,
                                    const std::function<void(const std::string&, const R&)>& each = {}) {
    size_t n = 0;
    TRY(tx.Scan(bucket, [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
      ASSIGN_OR_RETURN(auto r, decodeIn(v));
      if (where && !where(r)) return kv::Txn::Step{};
      if (each) each(keyText(k), r);
      ++n;
      return kv::Txn::Step{kv::Txn::Step::Delete, {}};
    }));
    return n;
  }

 private:
  static Result<R> decodeIn(std::string_view v) {
    auto r = decode<R>(v);
    if (!r.ok()) return Error::wrap(fmt::format("bucket {}", bucket), r.error());
    return r;
  }
  static std::string keyText(std::string_view k) {
    auto t = mp::decodeKey(k);
    return t ? *t : std::string(k);
  }
};

}  // namespace tessor::data
