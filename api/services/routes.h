#pragma once
// The REST routes of the service API as a gateway would serve them, compiled from the HTTP
// annotations (google.api.http) of each service's methods. This program serves none of them; the
// tables keep the services' REST surface in one checked form beside their schemas.
//
// A path template follows the annotation grammar:
//   Template = "/" Segments [ ":" Verb ] ;   Segments = Segment { "/" Segment } ;
//   Segment  = "*" | "**" | LITERAL | "{" FieldPath [ "=" Segments ] "}" ;
// "{id}" stands for "{id=*}". A "**" may only be the last segment.

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessor::services {

struct PathSegment {
  enum class Kind { Literal, Wildcard, DeepWildcard };  // text, "*" (one segment), "**" (any number)
  Kind kind = Kind::Literal;
  std::string literal;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// A variable binds the request field `fieldPath` (dot-separated) to segments [begin, end).
struct PathVariable {
  std::string fieldPath;
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const PathVariable&, const PathVariable&) = default;
};

struct PathPattern {
  std::vector<PathSegment> segments;
  std::vector<PathVariable> variables;
  std::string verb;  // empty: none
};

Result<PathPattern> compilePathTemplate(std::string_view text);
// The template text in its full form ("{id}" written "{id=*}").
std::string templateText(const PathPattern& pattern);

// The values a path gives the pattern's variables, in the order of the variables, or nothing
// when the path does not match. Segments are compared as they stand (no percent-decoding).
using PathBindings = std::vector<std::pair<std::string, std::string>>;
std::optional<PathBindings> matchPath(const PathPattern& pattern, std::string_view path);

struct Route {
  std::string method;      // the method's name
  std::string grpcPath;    // "/<service full name>/<method>"
  std::string httpMethod;  // "GET", "PUT", "POST", "DELETE", "PATCH" or a custom rule's kind
  PathPattern pattern;
  std::string body;  // "": no body; "*": the whole request; else the one field the body fills
  // The request's fields that neither the path nor the body binds, in field order: a gateway fills
  // them from the URL's query parameters by field name.
  std::vector<std::string> queryFields;
};

// One route for each binding (additional bindings included) of each method that has one, in
// method order. Fails on a template that does not compile, or on a path variable or body naming a
// field the request lacks.
Result<std::vector<Route>> compileRoutes(const google::protobuf::ServiceDescriptor* service);

// The routes of api.v1.Service, library.v1.Service and settings.v1.Service, compiled on first use.
const Result<std::vector<Route>>& libraryRoutes();
const Result<std::vector<Route>>& maintenanceRoutes();
const Result<std::vector<Route>>& settingsRoutes();

}  // namespace tessor::services
