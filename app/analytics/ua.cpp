#include "app/analytics/ua.h"

#include <fmt/format.h>

#include <cctype>

namespace tessor::analytics {

namespace {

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

std::string floatText(float f) { return fmt::format("{}", f); }

Result<http::Response> checked(Result<http::Response> got, const std::string& url) {
  if (!got.ok()) return got;
  if (got->status < 200 || got->status > 299) {
    std::string reason(http::reasonPhrase(got->status));
    return Error(fmt::format("POST {}: unexpected status {}{}{}", url, got->status, reason.empty() ? "" : " ", reason),
                 ErrorDomain::Http, static_cast<int>(got->status));
  }
  return got;
}

}  // namespace

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeValues(const Values& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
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
  if (e.Value != 0) v["ev"] = std::to_string(e.Value);
  put(v, "exd", e.Exception, true);
  return v;
}

Values valuesOf(const Transaction& t) {
  Values v;
  putCommon(v, t.common);
  putUser(v, t.user);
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
  return post("/batch", encodeValues(tv) + "\n" + encodeValues(pv));
}

}  // namespace tessor::analytics
