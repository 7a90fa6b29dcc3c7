#include "ostrel/event.h"

#include <cctype>

namespace tessor::ostrel {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the string that starts at t[i] (a quote), past its closing quote.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i].
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) ++i;
  return i;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<std::string_view> topLevelValueText(std::string_view t, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return found;
  ++i;
  for (;;) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] != '"') return found;
    size_t keyEnd = skipString(t, i);
    // Keys may carry escapes; reading the key as a JSON string compares what it says.
    Json k = Json::parse(t.substr(i, keyEnd - i), nullptr, false);
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return found;
    i = skipSpace(t, i + 1);
    size_t valueEnd = skipValue(t, i);
    if (k.is_string() && k.get_ref<const std::string&>() == key) found = t.substr(i, valueEnd - i);
    i = skipSpace(t, valueEnd);
    if (i >= t.size() || t[i] != ',') return found;
    ++i;
  }
}

Status EventMessage::Unmarshal(Json& out) const {
  if (!raw_) return Error("event message should []byte");
  Json j = parsePeerJson(*raw_);
  if (j.is_discarded()) return Error::format("invalid message text {}", *raw_);
  out = std::move(j);
  return Status::Ok();
}

Status EventMessage::Unmarshal(std::string& out) const {
  Json j;
  TRY(Unmarshal(j));
  if (!j.is_string())
    return Error::format("json: cannot unmarshal {} into a value of type string", fields_detail::kindName(j));
  out = j.get<std::string>();
  return Status::Ok();
}

Status EventMessage::toJson(Json& out) const {
  if (value_) {
    out = *value_;
    return Status::Ok();
  }
  if (raw_) {
    // A message read from a line and sent on as it came.
    Json j = parsePeerJson(*raw_);
    if (j.is_discarded()) return Error::format("invalid message text {}", *raw_);
    out = std::move(j);
    return Status::Ok();
  }
  out = nullptr;
  return Status::Ok();
}

Status EventMessage::fromJson(const Json& in, const std::string&) {
  // The raw text is set from the line itself by decodeEvent; this only keeps a fallback.
  raw_ = dumpJson(in);
  return Status::Ok();
}

Result<std::string> encodeEvent(const Event& e) {
  Json j;
  TRY(writeRecord(j, e, "Event"));
  return dumpJson(j);
}

Result<Event> decodeEvent(std::string_view line) {
  std::string_view text = trim(line);
  Json j = parsePeerJson(text);
  if (j.is_discarded()) {
    if (text.empty()) return Error("unexpected end of JSON input");
    try {
      Json deep = Json::parse(text);
      (void)deep;
      return Error::format("json: nesting deeper than {} levels", kMaxPeerJsonDepth);
    } catch (const Json::exception& ex) {
      return Error(ex.what());
    }
  }
  if (!j.is_object()) return fields_detail::wrongKind(j, "Event", "object");
  Event e;
  TRY(readRecord(j, e, "Event"));
  if (e.message) {
    if (auto raw = topLevelValueText(text, "message")) e.message = EventMessage::fromRaw(std::string(*raw));
  }
  return e;
}

std::string describeEvent(const Event& e) {
  Event shown = e;
  if (!shown.token.empty()) shown.token = "<redacted>";
  if (!shown.password.empty()) shown.password = "<redacted>";
  Json j;
  if (!writeRecord(j, shown, "Event").ok()) return fmt::format("{{name:{} targetID:{}}}", e.name, e.targetID);
  std::string out = "{";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    out += it.key();
    out += ':';
    out += it->is_string() ? it->get<std::string>() : dumpJson(*it);
  }
  out += '}';
  return out;
}

}  // namespace tessor::ostrel
