/*
 * Converts payment transactions between the JSON a peer sends, with snake_case keys, and the BSON
 * stored in the database, with camelCase keys. It gives the date-time member a "YYYY-MM-DD
 * hh:mm:ss" text form over milliseconds since the epoch, with no time zone applied. JSON is read
 * member by member through MemberReader, which tries every member and keeps the first failure.
 * BSON goes out and comes back through the database registry, and FieldReader stops at the first
 * failure. Dates become days since the epoch and back through civil-calendar arithmetic.
 */
#include "api/models/paddle/paddle.h"

#include <charconv>
#include <functional>

#include "api/db/codecs.h"
#include "lib/json.h"

namespace tessor::paddle {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back, for any year
// (the era arithmetic of the civil calendar: 400-year cycles of 146097 days).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts the leap day at the end of the year. 1970-01-01 becomes year
  // 1969 with day of year 306, and with era 4 and year of era 369 the sum is 719468 days, which
  // the final subtraction brings to 0.
  y -= m <= 2;
  // Floors the division for negative years, so eras stay whole 400-year blocks.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  // Shifts the epoch to the March-based count so the same era arithmetic runs in reverse; the yoe
  // line removes the leap days of the 4-, 100- and 400-year cycles.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year in the March-based count.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Division rounded towards negative infinity: floorDiv(-1, 86400000) is -1, so a time one
// millisecond before the epoch falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

Result<Time> parseText(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Error(fmt::format("cannot parse {:?} as YYYY-MM-DD hh:mm:ss: {}", text, why), ErrorDomain::Own,
                 db::kCannotDecode);
  };
  // Each 'd' must be an ASCII digit and every other position the exact separator, so signs, spaces
  // and missing zero padding all fail before any number is read.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return fail("wrong length");
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return fail(fmt::format("unexpected {:?}", text[i]));
  }
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // At most four digits per number, so no value can overflow an int.
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // Month is checked before daysIn, which indexes its table by month.
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || d > daysIn(y, mo)) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  // Year 0000 is accepted and counted as a leap year.
  const int64_t ms = daysFromCivil(y, mo, d) * kMsPerDay + (int64_t{h} * 3600 + mi * 60 + s) * 1000;
  return Time(std::chrono::milliseconds(ms));
}

// Strips every leading and trailing quote, not just one pair.
std::string_view trimQuotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return raw;
}

Error typeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("cannot read transaction: {:?} is not {}", key, want), ErrorDomain::Own, db::kCannotDecode);
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading '0' must stand alone, so in "01" the scan stops after it and the final length test
  // fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Trailing text, such as a space after the digits, fails here.
  return i == s.size();
}

// Reads each member the reader knows, skipping nulls; the first failure is kept.
class MemberReader {
 public:
  // Holds a reference to the object, which must outlive the reader.
  explicit MemberReader(const Json& object) : object_(object) {}

  void text(const char* key, std::string& out) {
    with(key, [&](const Json& v) {
      if (!v.is_string()) return note(typeError(key, "a string"));
      out = v.get<std::string>();
    });
  }
  void number(const char* key, double& out) {
    with(key, [&](const Json& v) {
      if (!v.is_number()) return note(typeError(key, "a number"));
      out = v.get<double>();
    });
  }
  // A number written inside a JSON string.
  void quotedNumber(const char* key, double& out) {
    with(key, [&](const Json& v) {
      if (!v.is_string()) return note(typeError(key, "a number in a string"));
      const std::string& s = v.get_ref<const std::string&>();
      double d = 0;
      // from_chars alone would take text such as "inf" or "nan"; jsonNumber limits the string to
      // JSON's grammar, the error code catches a value beyond double range such as "1e999", and
      // the end check refuses trailing characters.
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (!jsonNumber(s) || ec != std::errc() || end != s.data() + s.size()) {
        return note(typeError(key, "a number in a string"));
      }
      out = d;
    });
  }
  void integer(const char* key, int64_t& out) {
    with(key, [&](const Json& v) {
      // Unsigned numbers also count as integers here, so signed ones are taken first and unsigned
      // ones only up to INT64_MAX; floating values such as 1.0 are refused.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
        out = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        note(typeError(key, "an integer within 64 bits"));
      }
    });
  }
  void flag(const char* key, bool& out) {
    with(key, [&](const Json& v) {
      if (!v.is_boolean()) return note(typeError(key, "a boolean"));
      out = v.get<bool>();
    });
  }
  void object(const char* key, const std::function<void(MemberReader&)>& read) {
    with(key, [&](const Json& v) {
      if (!v.is_object()) return note(typeError(key, "an object"));
      MemberReader inner(v);
      read(inner);
      // A failure inside the nested object counts as this reader's failure, unless an earlier one
      // is already kept.
      if (!inner.first_.ok()) note(inner.first_.error());
    });
  }
  void dateTime(const char* key, std::optional<DateTime>& out) {
    const auto it = object_.find(key);
    // Unlike with(), a null here clears the member instead of leaving it as it was.
    if (it == object_.end()) return;
    if (it->is_null()) {
      out.reset();
      return;
    }
    // The value is serialized again and handed to DateTime::UnmarshalJSON; if that fails the
    // member stays set, holding the zero time UnmarshalJSON leaves, and the error is noted.
    out.emplace();
    if (auto s = out->UnmarshalJSON(dumpJson(*it)); !s.ok()) note(s.error());
  }

  Status result() const { return first_; }

 private:
  // Absent and null members are skipped, leaving the output as it was.
  void with(const char* key, const std::function<void(const Json&)>& read) {
    const auto it = object_.find(key);
    if (it != object_.end() && !it->is_null()) read(*it);
  }
  void note(const Error& e) {
    // Only the first failure is kept; later members are still read.
    if (first_.ok()) first_ = e;
  }

  const Json& object_;
  Status first_;
};

// Reads the members of a document by key with the package's registry; the first failure ends it.
class FieldReader {
 public:
  explicit FieldReader(const db::Document& doc) : doc_(doc) {}
  template <typename T>
  Status read(const char* key, T& out) const {
    const auto v = doc_.find(key);
    // An absent key leaves the member unchanged.
    if (!v) return {};
    const Status s = db::registry().decode(*v, &out);
    // Prefixes the failure with the key, so the error names the member.
    if (!s.ok()) return Error::wrap(key, s.error());
    return {};
  }
  std::optional<db::ValueReader> find(const char* key) const { return doc_.find(key); }

 private:
  const db::Document& doc_;
};

Status readSubdocument(const FieldReader& fields, const char* key,
                       const std::function<Status(const db::Document&)>& fn) {
  const auto v = fields.find(key);
  // An absent or null subdocument leaves its members unchanged and is no failure.
  if (!v || v->type() == BSON_TYPE_NULL) return {};
  if (v->type() != BSON_TYPE_DOCUMENT) {
    return Error(fmt::format("{}: cannot decode {} into a document", key, db::typeName(v->type())), ErrorDomain::Own,
                 db::kCannotDecode);
  }
  ASSIGN_OR_RETURN(db::Document inner, db::Document::fromBytes(v->readDocumentBytes()));
  const Status s = fn(inner);
  if (!s.ok()) return Error::wrap(key, s.error());
  return {};
}

}  // namespace

// --- DateTime ---

Status DateTime::Parse(std::string_view text) {
  ASSIGN_OR_RETURN(time_, parseText(text));
  return {};
}

std::string DateTime::String() const {
  const int64_t ms = time_.time_since_epoch().count();
  const int64_t days = floorDiv(ms, kMsPerDay);
  // Milliseconds below a second are dropped: -1 ms gives day -1 and 86399 seconds, printed as
  // 1969-12-31 23:59:59.
  const int64_t secs = (ms - days * kMsPerDay) / 1000;
  const Civil c = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

Result<std::string> DateTime::MarshalJSON() const {
  const int64_t year = civilFromDays(floorDiv(time_.time_since_epoch().count(), kMsPerDay)).year;
  // Keeps the output within the four-digit year that parseText reads back.
  if (year < 0 || year > 9999) {
    return Error(fmt::format("DateTime.MarshalJSON: year {} outside of range [0,9999]", year), ErrorDomain::Own,
                 db::kCannotEncode);
  }
  return "\"" + String() + "\"";
}

Status DateTime::UnmarshalJSON(std::string_view raw) {
  const std::string_view text = trimQuotes(raw);
  // Cleared first, so a failed parse leaves the zero time rather than the earlier value; both null
  // and "null" in quotes give the zero time without error.
  time_ = kZeroTime;
  if (text == "null") return {};
  auto t = parseText(text);
  if (!t.ok()) return t.error();
  time_ = *t;
  return {};
}

std::optional<DateTime> DateTime::Converter(std::string_view text) {
  // Empty text gives a default DateTime; text that does not parse gives nothing.
  if (text.empty()) return DateTime();
  auto t = parseText(text);
  if (!t.ok()) return std::nullopt;
  return DateTime(*t);
}

// Stored as a BSON date-time, in milliseconds since the epoch.
Status DateTime::GetBSON(db::ValueWriter& w) const { return w.writeDateTime(time_.time_since_epoch().count()); }

Status DateTime::SetBSON(const db::ValueReader& r) {
  if (r.type() == BSON_TYPE_DATE_TIME) {
    time_ = Time(std::chrono::milliseconds(r.readDateTime()));
    return {};
  }
  // A stored null reads as the zero time.
  if (r.type() == BSON_TYPE_NULL) {
    time_ = kZeroTime;
    return {};
  }
  return Error(fmt::format("cannot decode {} into a DateTime", db::typeName(r.type())), ErrorDomain::Own,
               db::kCannotDecode);
}

// --- Transaction ---

Status Transaction::UnmarshalJSON(std::string_view text) {
  const Json j = parsePeerJson(text);
  // Text that does not parse comes back discarded rather than as an error.
  if (j.is_discarded()) {
    return Error("cannot read transaction: not JSON", ErrorDomain::Own, db::kCannotDecode);
  }
  // A JSON null leaves every member unchanged.
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("cannot read transaction: not a JSON object", ErrorDomain::Own, db::kCannotDecode);
  // Every member is attempted even after one fails, so members after a bad one are still filled;
  // the first failure is the result.
  MemberReader m(j);
  m.text("order_id", OrderID);
  m.text("checkout_id", CheckoutID);
  m.text("currency", Currency);
  m.quotedNumber("amount", Amount);
  m.number("tax", Tax);
  m.number("fee", Fee);
  m.text("status", Status);
  m.dateTime("created_at", CreatedAt);
  m.flag("is_subscription", IsSubscription);
  m.object("subscription", [this](MemberReader& s) {
    s.integer("subscription_id", Subscription.SubscriptionID);
    s.text("status", Subscription.Status);
  });
  m.object("user", [this](MemberReader& u) {
    u.integer("user_id", User.UserID);
    u.text("email", User.Email);
  });
  m.text("receipt_url", ReceiptURL);
  return m.result();
}

Result<std::string> Transaction::ToBSON() const {
  const db::Registry& reg = db::registry();
  db::DocumentWriter doc;
  const auto put = [&](db::DocumentWriter& into, const char* key, db::Source s) {
    db::ValueWriter w(into, key);
    return reg.encode(w, s);
  };
  TRY(put(doc, "orderId", &OrderID));
  TRY(put(doc, "checkoutId", &CheckoutID));
  TRY(put(doc, "currency", &Currency));
  TRY(put(doc, "amount", &Amount));
  TRY(put(doc, "tax", &Tax));
  TRY(put(doc, "fee", &Fee));
  TRY(put(doc, "status", &Status));
  {
    db::ValueWriter w(doc, "createdAt");
    // An unset CreatedAt is stored as an explicit null, which FromBSON turns back into an unset
    // member.
    TRY(CreatedAt ? CreatedAt->GetBSON(w) : w.writeNull());
  }
  TRY(put(doc, "isSubscription", &IsSubscription));
  // Nested members are built into their own writers first and then embedded whole.
  db::DocumentWriter subscription;
  TRY(put(subscription, "subscriptionId", &Subscription.SubscriptionID));
  TRY(put(subscription, "status", &Subscription.Status));
  TRY(db::ValueWriter(doc, "subscription").writeDocument(subscription));
  db::DocumentWriter user;
  TRY(put(user, "userId", &User.UserID));
  TRY(put(user, "email", &User.Email));
  TRY(db::ValueWriter(doc, "user").writeDocument(user));
  TRY(put(doc, "receiptUrl", &ReceiptURL));
  return doc.bytes();
}

Status Transaction::FromBSON(const db::Document& doc) {
  const FieldReader f(doc);
  // Reads stop at the first failure; members read before it keep their new values.
  TRY(f.read("orderId", OrderID));
  TRY(f.read("checkoutId", CheckoutID));
  TRY(f.read("currency", Currency));
  TRY(f.read("amount", Amount));
  TRY(f.read("tax", Tax));
  TRY(f.read("fee", Fee));
  TRY(f.read("status", Status));
  // Read here instead of through the registry, so that a null clears the optional and a failure is
  // wrapped with the key.
  if (const auto v = f.find("createdAt")) {
    if (v->type() == BSON_TYPE_NULL) {
      CreatedAt.reset();
    } else {
      DateTime t;
      if (auto s = t.SetBSON(*v); !s.ok()) return Error::wrap("createdAt", s.error());
      CreatedAt = t;
    }
  }
  TRY(f.read("isSubscription", IsSubscription));
  TRY(readSubdocument(f, "subscription", [this](const db::Document& d) -> tessor::Status {
    const FieldReader s(d);
    TRY(s.read("subscriptionId", Subscription.SubscriptionID));
    return s.read("status", Subscription.Status);
  }));
  TRY(readSubdocument(f, "user", [this](const db::Document& d) -> tessor::Status {
    const FieldReader u(d);
    TRY(u.read("userId", User.UserID));
    return u.read("email", User.Email);
  }));
  return f.read("receiptUrl", ReceiptURL);
}

}  // namespace tessor::paddle
