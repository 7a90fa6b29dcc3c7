#pragma once
// Payment transactions of any vendor behind one interface, and the process-wide registry of the
// resolvers that read a vendor's raw transaction JSON. The registry holds "paddle" from its first
// use on.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/models/paddle/paddle.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace tessor::models {

class TransactionInterface {
 public:
  virtual ~TransactionInterface() = default;
  virtual double Amount() const = 0;
  virtual std::string Currency() const = 0;
  virtual paddle::Time Date() const = 0;
  virtual std::string Status() const = 0;
};

class PaddleTransaction final : public TransactionInterface {
 public:
  paddle::Transaction record;

  double Amount() const override { return record.Amount; }
  std::string Currency() const override { return record.Currency; }
  // The zero time when the transaction has no creation time.
  paddle::Time Date() const override { return record.CreatedAt ? record.CreatedAt->time() : paddle::kZeroTime; }
  std::string Status() const override { return record.Status; }
};

using TransactionProvider = std::string;

// A resolver answers both: the transaction as far as it was read, and the reader's error.
struct ResolvedTransaction {
  std::unique_ptr<TransactionInterface> transaction;
  tessor::Status error;
};
using TransactionResolver = std::function<ResolvedTransaction(std::string_view raw)>;

// Safe to use from any thread.
class TransactionProviders {
 public:
  // Adds the pair; an id already present is refused and keeps its resolver.
  tessor::Status Register(const TransactionProvider& id, TransactionResolver resolver) EXCLUDES(mu_);
  std::optional<TransactionResolver> Find(const TransactionProvider& id) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<TransactionProvider, TransactionResolver> resolvers_ GUARDED_BY(mu_);
};

// The code (ErrorDomain::Own) of a refused second registration.
inline constexpr int kProviderRegistered = 1;

// The resolver of "paddle": a new PaddleTransaction read from the JSON by the vendor's keys.
ResolvedTransaction ResolvePaddleTransaction(std::string_view raw);

// The process-wide registry, "paddle" registered on first use.
TransactionProviders& transactionProviders();
tessor::Status RegisterTransactionProvider(const TransactionProvider& id, TransactionResolver resolver);

}  // namespace tessor::models
