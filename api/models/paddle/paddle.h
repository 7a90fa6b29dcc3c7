#pragma once
// The payment vendor's transaction records as the vendor sends them (JSON) and as the service
// keeps them (BSON), with the vendor's date-time text form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/db/bson.h"
#include "base/result.h"

namespace tessor::paddle {

// A point in time to the millisecond, the precision of a BSON date-time.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;
// 0001-01-01 00:00:00 UTC: the time of a DateTime never set.
inline constexpr Time kZeroTime{std::chrono::milliseconds(-62135596800000)};

// A time whose text form is "YYYY-MM-DD hh:mm:ss" in UTC (four-digit year, 24-hour clock, no
// fraction, no zone).
class DateTime {
 public:
  DateTime() = default;
  explicit DateTime(Time t) : time_(t) {}

  Time time() const { return time_; }
  bool IsZero() const { return time_ == kZeroTime; }

  // Reads the text form; on a failure the value is kept.
  Status Parse(std::string_view text);
  // The text form, the fraction of a second dropped; a year outside 0000-9999 is written with a
  // sign or more digits and does not read back.
  std::string String() const;
  // The text form in double quotes. Fails for a year outside 0000-9999, whose text would not read
  // back.
  Result<std::string> MarshalJSON() const;
  // `raw` is the JSON text of one value. Leading and trailing double quotes are dropped; null
  // gives the zero time; other text is read in the text form, and a failure leaves the zero time.
  Status UnmarshalJSON(std::string_view raw);
  // The converter of a form field: the empty text gives the zero time, the text form its time,
  // anything else nothing.
  static std::optional<DateTime> Converter(std::string_view text);

  // A BSON UTC date-time.
  Status GetBSON(db::ValueWriter& w) const;
  // A BSON UTC date-time gives its time and null the zero time; any other type fails and keeps
  // the value.
  Status SetBSON(const db::ValueReader& r);

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  Time time_ = kZeroTime;
};

struct TransactionSubscription {
  int64_t SubscriptionID = 0;  // JSON "subscription_id", BSON "subscriptionId"
  std::string Status;          // "status"
};

struct TransactionUser {
  int64_t UserID = 0;  // JSON "user_id", BSON "userId"
  std::string Email;   // "email"
};

// One transaction; the comments give the JSON key, then the BSON key where it differs.
struct Transaction {
  std::string OrderID;                   // "order_id", "orderId"
  std::string CheckoutID;                // "checkout_id", "checkoutId"
  std::string Currency;                  // "currency"
  double Amount = 0;                     // "amount": in JSON a number inside a JSON string
  double Tax = 0;                        // "tax"
  double Fee = 0;                        // "fee"
  std::string Status;                    // "status"
  std::optional<DateTime> CreatedAt;     // "created_at", "createdAt"; may be null
  bool IsSubscription = false;           // "is_subscription", "isSubscription"
  TransactionSubscription Subscription;  // "subscription"
  TransactionUser User;                  // "user"
  std::string ReceiptURL;                // "receipt_url", "receiptUrl"

  // Reads the vendor's JSON by its keys: members it lacks, and null members, leave their fields
  // as they are (a null "created_at" clears CreatedAt); unknown members are ignored. A member of
  // the wrong type fails, the other members still being read; the first failure is returned.
  tessor::Status UnmarshalJSON(std::string_view text);

  // The storage form, by the BSON keys (CreatedAt null when unset).
  Result<std::string> ToBSON() const;
  tessor::Status FromBSON(const db::Document& doc);
};

}  // namespace tessor::paddle
