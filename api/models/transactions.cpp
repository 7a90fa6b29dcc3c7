#include "api/models/transactions.h"

namespace tessor::models {

tessor::Status TransactionProviders::Register(const TransactionProvider& id, TransactionResolver resolver) {
  MutexLock lock(mu_);
  if (!resolvers_.emplace(id, std::move(resolver)).second) {
    return Error(fmt::format("transaction provider with id '{}' already registered", id), ErrorDomain::Own,
                 kProviderRegistered);
  }
  return {};
}

std::optional<TransactionResolver> TransactionProviders::Find(const TransactionProvider& id) const {
  MutexLock lock(mu_);
  const auto it = resolvers_.find(id);
  if (it == resolvers_.end()) return std::nullopt;
  return it->second;
}

ResolvedTransaction ResolvePaddleTransaction(std::string_view raw) {
  auto t = std::make_unique<PaddleTransaction>();
  tessor::Status error = t->record.UnmarshalJSON(raw);
  return {std::move(t), std::move(error)};
}

TransactionProviders& transactionProviders() {
  static TransactionProviders* providers = [] {
    auto* p = new TransactionProviders;  // never destroyed: a resolver may be asked for during exit
    // The registry is empty: nothing is there to refuse the first id.
    (void)p->Register("paddle", ResolvePaddleTransaction);
    return p;
  }();
  return *providers;
}

tessor::Status RegisterTransactionProvider(const TransactionProvider& id, TransactionResolver resolver) {
  return transactionProviders().Register(id, std::move(resolver));
}

}  // namespace tessor::models
