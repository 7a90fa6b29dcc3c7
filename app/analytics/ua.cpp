/*
 * Turns event, transaction and product records into measurement-protocol form bodies and posts
 * them. valuesOf fills a sorted map from a record's common, user and own fields. The senders add
 * the protocol version "v" and the hit type "t" and encode the map. post then sends the body to a
 * collector path under the base URL, and checked turns a status outside 2xx into an error.
 */
#include "app/analytics/ua.h"

#include <fmt/format.h>

#include "app/analytics/reply.h"

namespace tessor::analytics {

namespace {

// With omitEmpty, an empty value leaves the key out. Without it, the key is sent with an empty
// value.
void put(Values& v, const char* key, const std::string& value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  v[key] = value;
}

void putCommon(Values& v, const Common& c) {
  put(v, "tid", c.TrackerID, false);
  put(v, "ds", c.DataSource, true);
}

void putUser(Values& v, const User& u) {
  put(v, "uid", u.UserID, true);
  put(v, "cid", u.ClientID, false);
}

// fmt's default gives the shortest text that reads back as the same float, for example 2.5f gives
// "2.5".
std::string floatText(float f) { return fmt::format("{}", f); }

}  // namespace

std::string queryEscape(std::string_view text) { return http::urlEncode(text, /*plusForBlank=*/true); }

// The map is copied into a vector of pairs in ascending key order, so equal records encode to
// identical bytes.
std::string encodeValues(const Values& values) {
  return http::formEncode(std::vector<std::pair<std::string, std::string>>(values.begin(), values.end()),
                          /*plusForBlank=*/true);
}

Values valuesOf(const Event& e) {
  Values v;
  putCommon(v, e.common);
  putUser(v, e.user);
  put(v, "an", e.app.Name, true);
  put(v, "aid", e.app.ID, true);
  put(v, "av", e.app.Version, true);
  put(v, "aiid", e.app.InstallerID, true);
  put(v, "ec", e.Category, false);
  put(v, "ea", e.Action, false);
  put(v, "el", e.Label, true);
  // A Value of 0 is treated as unset and cannot be sent.
  if (e.Value != 0) v["ev"] = std::to_string(e.Value);
  put(v, "exd", e.Exception, true);
  return v;
}

Values valuesOf(const Transaction& t) {
  Values v;
  putCommon(v, t.common);
  putUser(v, t.user);
  // Unlike an event, each transaction field here is written even when empty or zero.
  v["ti"] = t.ID;
  v["tr"] = floatText(t.Total);
  v["tt"] = floatText(t.Tax);
  v["cu"] = t.Currency;
  v["dl"] = t.DocumentLocation;
  return v;
}

Values valuesOf(const Product& p) {
  Values v;
  putCommon(v, p.common);
  putUser(v, p.user);
  v["ti"] = p.TransactionID;
  v["ic"] = p.SKU;
  v["in"] = p.Name;
  v["ip"] = floatText(p.Price);
  v["cu"] = p.Currency;
  v["iq"] = std::to_string(p.Quantity);
  v["dl"] = p.DocumentLocation;
  return v;
}

std::string eventForm(const Event& e, const std::vector<std::string>& dimensions) {
  Values v = valuesOf(e);
  v["v"] = "1";
  v["t"] = "event";
  // Dimensions are numbered from 1 by position, so {"a", "b"} gives cd1=a and cd2=b, and an empty
  // string is still sent. Keys sort as strings, so with ten or more dimensions cd10 is written
  // before cd2.
  for (size_t i = 0; i < dimensions.size(); ++i) v["cd" + std::to_string(i + 1)] = dimensions[i];
  return encodeValues(v);
}

Result<http::Response> UAClient::post(const std::string& path, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = baseUrl_ + path;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(body);
  req.connectTimeout = options_.connectTimeout;
  req.lowSpeedTime = options_.lowSpeedTime;
  // checked passes a transport failure through unchanged and names the full URL when the status is
  // outside 2xx.
  return checked(http::Do(req), req.url);
}

Result<http::Response> UAClient::SendEvent(const Event& e, const std::vector<std::string>& dimensions) {
  return post("/collect", eventForm(e, dimensions));
}

Result<http::Response> UAClient::SendTransaction(const Transaction& t) {
  Values v = valuesOf(t);
  v["v"] = "1";
  v["t"] = "transaction";
  return post("/collect", encodeValues(v));
}

Result<http::Response> UAClient::SendProduct(const Product& p) {
  Values v = valuesOf(p);
  v["v"] = "1";
  v["t"] = "item";
  return post("/collect", encodeValues(v));
}

Result<http::Response> UAClient::SendBoth(const Transaction& t, const Product& p) {
  Values tv = valuesOf(t);
  tv["v"] = "1";
  tv["t"] = "transaction";
  Values pv = valuesOf(p);
  pv["v"] = "1";
  pv["t"] = "item";
  // The transaction hit comes first, then a single line break, then the item hit, each carrying
  // its own v and t.
  return post("/batch", encodeValues(tv) + "\n" + encodeValues(pv));
}

}  // namespace tessor::analytics
