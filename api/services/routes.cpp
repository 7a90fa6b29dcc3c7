#include "api/services/routes.h"

#include <set>

#include "google/api/annotations.pb.h"
#include "services/api/v1/api.pb.h"
#include "services/library/v1/library.pb.h"
#include "services/settings/v1/settings.pb.h"

namespace tessor::services {
namespace {

bool literalChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()+,;@").find(c) != std::string_view::npos;
}

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

class TemplateParser {
 public:
  explicit TemplateParser(std::string_view text) : text_(text) {}

  Result<PathPattern> parse() {
    if (!take('/')) return fail("must begin with \"/\"");
    if (pos_ < text_.size() && text_[pos_] != ':') TRY(segments(false));
    if (take(':')) {
      const size_t start = pos_;
      while (pos_ < text_.size() && literalChar(text_[pos_])) ++pos_;
      if (pos_ == start) return fail("empty verb");
      out_.verb = std::string(text_.substr(start, pos_ - start));
    }
    if (pos_ != text_.size()) return fail(fmt::format("unexpected {:?}", text_[pos_]));
    for (size_t i = 0; i < out_.segments.size(); ++i) {
      if (out_.segments[i].kind == PathSegment::Kind::DeepWildcard && i + 1 != out_.segments.size()) {
        return fail("\"**\" must be the last segment");
      }
    }
    return std::move(out_);
  }

 private:
  Status segments(bool inVariable) {
    while (true) {
      TRY(segment(inVariable));
      if (!take('/')) return {};
    }
  }

  Status segment(bool inVariable) {
    if (text_.substr(pos_, 2) == "**") {
      pos_ += 2;
      out_.segments.push_back({PathSegment::Kind::DeepWildcard, {}});
      return {};
    }
    if (take('*')) {
      out_.segments.push_back({PathSegment::Kind::Wildcard, {}});
      return {};
    }
    if (pos_ < text_.size() && text_[pos_] == '{') {
      if (inVariable) return fail("a variable inside a variable");
      return variable();
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && literalChar(text_[pos_])) ++pos_;
    if (pos_ == start) return fail(pos_ < text_.size() ? fmt::format("unexpected {:?}", text_[pos_]) : "empty segment");
    out_.segments.push_back({PathSegment::Kind::Literal, std::string(text_.substr(start, pos_ - start))});
    return {};
  }

  Status variable() {
    take('{');
    const size_t start = pos_;
    while (true) {
      if (pos_ >= text_.size() || !identStart(text_[pos_])) return fail("a variable needs a field path");
      while (pos_ < text_.size() && identChar(text_[pos_])) ++pos_;
      if (!take('.')) break;
    }
    PathVariable v{std::string(text_.substr(start, pos_ - start)), out_.segments.size(), 0};
    for (const auto& other : out_.variables) {
      if (other.fieldPath == v.fieldPath) return fail(fmt::format("variable {} bound twice", v.fieldPath));
    }
    if (take('=')) {
      TRY(segments(true));
    } else {
      out_.segments.push_back({PathSegment::Kind::Wildcard, {}});
    }
    if (!take('}')) return fail(fmt::format("variable {} is not closed", v.fieldPath));
    v.end = out_.segments.size();
    out_.variables.push_back(std::move(v));
    return {};
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Error fail(std::string_view why) const {
    return Error::format("invalid path template {:?} at {}: {}", text_, pos_, why);
  }

  std::string_view text_;
  size_t pos_ = 0;
  PathPattern out_;
};

std::vector<std::string_view> splitPath(std::string_view rest) {
  std::vector<std::string_view> parts;
  if (rest.empty()) return parts;
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

// The request field a variable's or body's field path names, through singular message fields.
Status resolveField(const google::protobuf::Descriptor* request, std::string_view path) {
  const google::protobuf::Descriptor* d = request;
  while (true) {
    const size_t dot = path.find('.');
    const std::string name(path.substr(0, dot));
    const auto* f = d ? d->FindFieldByName(name) : nullptr;
    if (!f) return Error::format("{} has no field {:?}", request->full_name(), std::string(path));
    if (dot == std::string_view::npos) return {};
    if (f->is_repeated() || f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      return Error::format("{}.{} is not a message", request->full_name(), name);
    }
    d = f->message_type();
    path.remove_prefix(dot + 1);
  }
}

Result<Route> compileBinding(const google::protobuf::MethodDescriptor* m, const google::api::HttpRule& rule) {
  Route r;
  r.method = m->name();
  r.grpcPath = "/" + m->service()->full_name() + "/" + m->name();
  std::string path;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      r.httpMethod = "GET", path = rule.get();
      break;
    case google::api::HttpRule::kPut:
      r.httpMethod = "PUT", path = rule.put();
      break;
    case google::api::HttpRule::kPost:
      r.httpMethod = "POST", path = rule.post();
      break;
    case google::api::HttpRule::kDelete:
      r.httpMethod = "DELETE", path = rule.delete_();
      break;
    case google::api::HttpRule::kPatch:
      r.httpMethod = "PATCH", path = rule.patch();
      break;
    case google::api::HttpRule::kCustom:
      r.httpMethod = rule.custom().kind(), path = rule.custom().path();
      break;
    default:
      return Error::format("{}: HTTP rule without a path", r.grpcPath);
  }
  auto compiled = compilePathTemplate(path);
  if (!compiled.ok()) return Error::wrap(r.grpcPath, compiled.error());
  r.pattern = std::move(compiled).value();
  r.body = rule.body();

  const auto* request = m->input_type();
  std::set<std::string> bound;
  for (const auto& v : r.pattern.variables) {
    if (auto s = resolveField(request, v.fieldPath); !s.ok()) return Error::wrap(r.grpcPath, s.error());
    bound.insert(v.fieldPath.substr(0, v.fieldPath.find('.')));
  }
  if (!r.body.empty() && r.body != "*") {
    const auto* f = request->FindFieldByName(r.body);
    if (!f) return Error::format("{}: {} has no field {:?} for the body", r.grpcPath, request->full_name(), r.body);
    bound.insert(r.body);
  }
  if (r.body != "*") {
    for (int i = 0; i < request->field_count(); ++i) {
      if (!bound.count(request->field(i)->name())) r.queryFields.push_back(request->field(i)->name());
    }
  }
  return r;
}

const google::protobuf::ServiceDescriptor* serviceOf(const google::protobuf::FileDescriptor* file) {
  return file->FindServiceByName("Service");
}

}  // namespace

Result<PathPattern> compilePathTemplate(std::string_view text) { return TemplateParser(text).parse(); }

std::string templateText(const PathPattern& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.segments.size(); ++i) {
    out += '/';
    for (const auto& v : pattern.variables) {
      if (v.begin == i) out += "{" + v.fieldPath + "=";
    }
    const auto& s = pattern.segments[i];
    out += s.kind == PathSegment::Kind::Literal ? s.literal : s.kind == PathSegment::Kind::Wildcard ? "*" : "**";
    for (const auto& v : pattern.variables) {
      if (v.end == i + 1) out += "}";
    }
  }
  if (out.empty()) out = "/";
  if (!pattern.verb.empty()) out += ":" + pattern.verb;
  return out;
}

std::optional<PathBindings> matchPath(const PathPattern& pattern, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  if (!pattern.verb.empty()) {
    const std::string suffix = ":" + pattern.verb;
    if (path.size() < suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return std::nullopt;
    path.remove_suffix(suffix.size());
  }
  const std::vector<std::string_view> parts = splitPath(path);
  const auto& segs = pattern.segments;
  const bool deep = !segs.empty() && segs.back().kind == PathSegment::Kind::DeepWildcard;
  const size_t fixed = deep ? segs.size() - 1 : segs.size();
  if (deep ? parts.size() < fixed : parts.size() != fixed) return std::nullopt;
  for (size_t i = 0; i < fixed; ++i) {
    if (segs[i].kind == PathSegment::Kind::Literal ? parts[i] != segs[i].literal : parts[i].empty()) {
      return std::nullopt;
    }
  }
  PathBindings bindings;
  for (const auto& v : pattern.variables) {
    const size_t end = deep && v.end == segs.size() ? parts.size() : v.end;
    std::string value;
    for (size_t i = v.begin; i < end; ++i) {
      if (i > v.begin) value += '/';
      value += parts[i];
    }
    bindings.emplace_back(v.fieldPath, std::move(value));
  }
  return bindings;
}

Result<std::vector<Route>> compileRoutes(const google::protobuf::ServiceDescriptor* service) {
  std::vector<Route> routes;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (!m->options().HasExtension(google::api::http)) continue;
    const auto& rule = m->options().GetExtension(google::api::http);
    ASSIGN_OR_RETURN(Route r, compileBinding(m, rule));
    routes.push_back(std::move(r));
    for (const auto& extra : rule.additional_bindings()) {
      ASSIGN_OR_RETURN(Route more, compileBinding(m, extra));
      routes.push_back(std::move(more));
    }
  }
  return routes;
}

const Result<std::vector<Route>>& libraryRoutes() {
  static const Result<std::vector<Route>> routes = compileRoutes(serviceOf(::api::v1::Track::descriptor()->file()));
  return routes;
}

const Result<std::vector<Route>>& maintenanceRoutes() {
  static const Result<std::vector<Route>> routes =
      compileRoutes(serviceOf(::library::v1::Response::descriptor()->file()));
  return routes;
}

const Result<std::vector<Route>>& settingsRoutes() {
  static const Result<std::vector<Route>> routes =
      compileRoutes(serviceOf(::settings::v1::SettingsItem::descriptor()->file()));
  return routes;
}

}  // namespace tessor::services
