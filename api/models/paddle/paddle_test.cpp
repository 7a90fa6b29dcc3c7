#include "api/models/paddle/paddle.h"

#include <gtest/gtest.h>

#include "api/db/codecs.h"
#include "testing/assert.h"

namespace tessor::paddle {
namespace {

using std::chrono::milliseconds;

Time at(int64_t ms) { return Time(milliseconds(ms)); }

TEST(DateTime, JsonRoundTripInUtc) {
  struct Row {
    const char* text;
    int64_t ms;  // since the epoch
  };
  const Row rows[] = {
      {"2020-02-29 13:05:00", 1582981500000},   {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59", -1000},           {"2000-02-29 00:00:00", 951782400000},
      {"0001-01-01 00:00:00", -62135596800000}, {"0000-03-01 00:00:00", -62162035200000},
      {"9999-12-31 23:59:59", 253402300799000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    DateTime t(at(12345));
    ASSERT_OK(t.UnmarshalJSON(std::string("\"") + row.text + "\""));
    EXPECT_EQ(t.time(), at(row.ms));
    EXPECT_EQ(t.String(), row.text);
    auto json = t.MarshalJSON();
    ASSERT_OK(json);
    EXPECT_EQ(*json, std::string("\"") + row.text + "\"");
    DateTime back;
    ASSERT_OK(back.Parse(row.text));
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(DateTime().String(), "0001-01-01 00:00:00");
  EXPECT_TRUE(DateTime().IsZero());
  // A fraction of a second is not written.
  EXPECT_EQ(DateTime(at(-1)).String(), "1969-12-31 23:59:59");
  EXPECT_EQ(DateTime(at(1999)).String(), "1970-01-01 00:00:01");
}

TEST(DateTime, InvalidTextFailsAndLeavesTheZeroTime) {
  const char* rows[] = {
      "2020-02-30 00:00:00",  "2019-02-29 00:00:00",   "1900-02-29 00:00:00",
      "2020-04-31 00:00:00",  "2020-13-01 00:00:00",   "2020-00-10 00:00:00",
      "2020-01-00 00:00:00",  "2020-01-01 24:00:00",   "2020-01-01 23:60:00",
      "2020-01-01 23:59:60",  "2020-1-01 00:00:00",    "2020-01-01T00:00:00",
      "2020-01-01 00:00:00Z", "2020-01-01 00:00:00.5", "",
      "2020-01-01",           "+020-01-01 00:00:00",   "2020-01-01 0a:00:00",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    DateTime viaJson(at(12345));
    const Status s = viaJson.UnmarshalJSON(std::string("\"") + text + "\"");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("cannot parse"), std::string::npos);
    EXPECT_TRUE(viaJson.IsZero());
    DateTime viaParse(at(12345));
    EXPECT_FALSE(viaParse.Parse(text).ok());
    EXPECT_EQ(viaParse.time(), at(12345));  // Parse keeps the value
    EXPECT_FALSE(DateTime::Converter(text).has_value() && *text);
  }
}

TEST(DateTime, JsonNullAndTheConverter) {
  DateTime t(at(5));
  ASSERT_OK(t.UnmarshalJSON("null"));
  EXPECT_TRUE(t.IsZero());
  ASSERT_TRUE(DateTime::Converter("").has_value());
  EXPECT_TRUE(DateTime::Converter("")->IsZero());
  ASSERT_TRUE(DateTime::Converter("2020-02-29 13:05:00").has_value());
  EXPECT_EQ(DateTime::Converter("2020-02-29 13:05:00")->time(), at(1582981500000));
  EXPECT_FALSE(DateTime::Converter("yesterday").has_value());
}

TEST(DateTime, YearsWithoutAFourDigitFormHaveNoJson) {
  const DateTime late(at(253402300800000));  // 10000-01-01
  EXPECT_EQ(late.String(), "10000-01-01 00:00:00");
  EXPECT_FALSE(late.MarshalJSON().ok());
  ASSERT_OK(DateTime(at(-62167219200000)).MarshalJSON());              // 0000-01-01 00:00:00
  EXPECT_FALSE(DateTime(at(-62167219200000 - 1)).MarshalJSON().ok());  // the last moment of year -1
}

TEST(DateTime, BsonDateTime) {
  struct Row {
    const char* name;
    std::function<Status(db::ValueWriter&)> write;
    Time want;
    bool ok;
  };
  const DateTime source(at(1582981500123));
  const Row rows[] = {
      {"date-time", [&](db::ValueWriter& w) { return source.GetBSON(w); }, at(1582981500123), true},
      {"null", [](db::ValueWriter& w) { return w.writeNull(); }, kZeroTime, true},
      {"string", [](db::ValueWriter& w) { return w.writeString("2020-02-29 13:05:00"); }, at(7), false},
      {"int64", [](db::ValueWriter& w) { return w.writeInt64(1582981500123); }, at(7), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    db::DocumentWriter doc;
    db::ValueWriter w(doc, "createdAt");
    ASSERT_OK(row.write(w));
    auto read = db::Document::fromBytes(doc.bytes());
    ASSERT_OK(read);
    DateTime t(at(7));
    const Status s = t.SetBSON(*read->find("createdAt"));
    EXPECT_EQ(s.ok(), row.ok);
    EXPECT_EQ(t.time(), row.want);
  }
}

constexpr const char* kVendorJson = R"({
  "order_id": "219-1234", "checkout_id": "ch-77", "currency": "EUR", "amount": "9.99",
  "tax": 1.59, "fee": 0.5, "status": "completed", "created_at": "2020-02-29 13:05:00",
  "is_subscription": true, "subscription": {"subscription_id": 4021, "status": "active"},
  "user": {"user_id": 90210, "email": "emile@example.invalid"},
  "receipt_url": "https://receipts.invalid/219-1234", "passthrough": "ignored"
})";

TEST(Transaction, ReadsTheVendorsJson) {
  Transaction t;
  ASSERT_OK(t.UnmarshalJSON(kVendorJson));
  EXPECT_EQ(t.OrderID, "219-1234");
  EXPECT_EQ(t.CheckoutID, "ch-77");
  EXPECT_EQ(t.Currency, "EUR");
  EXPECT_DOUBLE_EQ(t.Amount, 9.99);
  EXPECT_DOUBLE_EQ(t.Tax, 1.59);
  EXPECT_DOUBLE_EQ(t.Fee, 0.5);
  EXPECT_EQ(t.Status, "completed");
  ASSERT_TRUE(t.CreatedAt.has_value());
  EXPECT_EQ(t.CreatedAt->time(), at(1582981500000));
  EXPECT_TRUE(t.IsSubscription);
  EXPECT_EQ(t.Subscription.SubscriptionID, 4021);
  EXPECT_EQ(t.Subscription.Status, "active");
  EXPECT_EQ(t.User.UserID, 90210);
  EXPECT_EQ(t.User.Email, "emile@example.invalid");
  EXPECT_EQ(t.ReceiptURL, "https://receipts.invalid/219-1234");
}

TEST(Transaction, MembersOfTheWrongShape) {
  struct Row {
    const char* json;
    const char* error;  // nullptr: reads
  };
  const Row rows[] = {
      {R"({"amount": "9.99"})", nullptr},
      {R"({"amount": "-1e2"})", nullptr},
      {R"({"amount": null, "tax": null})", nullptr},
      {R"({"amount": 9.99})", "\"amount\" is not a number in a string"},
      {R"({"amount": "abc"})", "\"amount\" is not a number in a string"},
      {R"({"amount": " 9.99"})", "\"amount\" is not a number in a string"},
      {R"({"amount": ""})", "\"amount\" is not a number in a string"},
      {R"({"amount": "0x10"})", "\"amount\" is not a number in a string"},
      {R"({"tax": "1.5"})", "\"tax\" is not a number"},
      {R"({"order_id": 5})", "\"order_id\" is not a string"},
      {R"({"is_subscription": "true"})", "\"is_subscription\" is not a boolean"},
      {R"({"subscription": {"subscription_id": 1.5}})", "\"subscription_id\" is not an integer"},
      {R"({"user": {"user_id": 18446744073709551615}})", "\"user_id\" is not an integer"},
      {R"({"user": []})", "\"user\" is not an object"},
      {R"({"created_at": "2020-02-30 00:00:00"})", "cannot parse"},
      {R"([1])", "not a JSON object"},
      {R"({"amount": )", "not JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Transaction t;
    t.Amount = 1;
    const Status s = t.UnmarshalJSON(row.json);
    if (!row.error) {
      EXPECT_OK(s);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(row.error), std::string::npos) << s.error().message();
  }
}

TEST(Transaction, AWrongMemberLeavesTheOthersRead) {
  Transaction t;
  const Status s = t.UnmarshalJSON(R"({"order_id": "o1", "amount": 9.99, "currency": "USD", "created_at": null})");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(t.OrderID, "o1");
  EXPECT_EQ(t.Currency, "USD");
  EXPECT_EQ(t.Amount, 0);
  EXPECT_FALSE(t.CreatedAt.has_value());

  Transaction bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"created_at": "2020-02-30 00:00:00"})").ok());
  ASSERT_TRUE(bad.CreatedAt.has_value());  // made, then left at the zero time
  EXPECT_TRUE(bad.CreatedAt->IsZero());
}

TEST(Transaction, StorageFormByTheBsonKeys) {
  Transaction t;
  ASSERT_OK(t.UnmarshalJSON(kVendorJson));
  t.CreatedAt = DateTime(at(1582981500123));
  auto bytes = t.ToBSON();
  ASSERT_OK(bytes);
  auto doc = db::Document::fromBytes(*bytes);
  ASSERT_OK(doc);
  std::string keys;
  ASSERT_OK(doc->forEach([&](const db::ValueReader& r) {
    keys += std::string(r.key()) + ":" + std::string(db::typeName(r.type())) + " ";
    return Status::Ok();
  }));
  EXPECT_EQ(keys,
            "orderId:string checkoutId:string currency:string amount:double tax:double fee:double status:string "
            "createdAt:UTC datetime isSubscription:boolean subscription:embedded document user:embedded document "
            "receiptUrl:string ");
  auto sub = db::Document::fromBytes(doc->find("subscription")->readDocumentBytes());
  ASSERT_OK(sub);
  EXPECT_TRUE(sub->find("subscriptionId").has_value());
  auto user = db::Document::fromBytes(doc->find("user")->readDocumentBytes());
  ASSERT_OK(user);
  EXPECT_TRUE(user->find("userId").has_value());

  Transaction back;
  ASSERT_OK(back.FromBSON(*doc));
  EXPECT_EQ(back.OrderID, t.OrderID);
  EXPECT_EQ(back.Amount, t.Amount);
  ASSERT_TRUE(back.CreatedAt.has_value());
  EXPECT_EQ(back.CreatedAt->time(), at(1582981500123));
  EXPECT_EQ(back.Subscription.SubscriptionID, 4021);
  EXPECT_EQ(back.User.Email, t.User.Email);
  EXPECT_EQ(back.ReceiptURL, t.ReceiptURL);

  Transaction unset;
  auto noDate = unset.ToBSON();
  ASSERT_OK(noDate);
  auto noDateDoc = db::Document::fromBytes(*noDate);
  ASSERT_OK(noDateDoc);
  EXPECT_EQ(noDateDoc->find("createdAt")->type(), BSON_TYPE_NULL);
  Transaction read;
  read.CreatedAt = DateTime(at(1));
  ASSERT_OK(read.FromBSON(*noDateDoc));
  EXPECT_FALSE(read.CreatedAt.has_value());
}

}  // namespace
}  // namespace tessor::paddle
