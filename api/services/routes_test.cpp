/*
 * Tests the route tables and the path-template compiler declared in routes.h. Three RouteRow
 * tables list each bound method of a service in method order, with its HTTP method, template,
 * body, query fields and one sample path. expectRoutes walks a compiled route list against such a
 * table index by index, so a row's position must match its route's. The PathTemplate tests feed
 * compilePathTemplate text inside and outside the grammar. OneMethod builds a one-method service
 * so that compileRoutes can be tried on single bindings and on their failures.
 */
#include "api/services/routes.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"
#include "testing/assert.h"

namespace tessor::services {
namespace {

// One expected route. written is compared after fullForm. samplePath is matched twice: as it
// stands, which must match, and with "/more" appended, which must not.
struct RouteRow {
  const char* method;
  const char* httpMethod;
  const char* written;  // the template as the schema writes it
  const char* body;
  const char* queryFields;  // space-separated
  const char* samplePath;   // a path the route serves
  const char* boundId;      // what the sample binds to the variable, nullptr when it has none
};

// The library service's 39 bound methods in method order; PlaylistItemCreate and TrackCreate have
// no binding and so no row. Query fields are what the path and body leave of the request.
// AlbumFind's FindRequest has where, skip and limit, with no path variable or body, so all three
// are query fields. AlbumUpdate binds id by the path and data by the body, which leaves none.
const RouteRow kLibrary[] = {
    {"AlbumFindById", "GET", "/api/albums/{id}", "", "", "/api/albums/5f0c", "5f0c"},
    {"AlbumFind", "GET", "/api/albums", "", "where skip limit", "/api/albums", nullptr},
    {"AlbumCreate", "POST", "/api/albums", "data", "", "/api/albums", nullptr},
    {"AlbumCount", "GET", "/api/albums/count", "", "where", "/api/albums/count", nullptr},
    {"AlbumUpdate", "PUT", "/api/albums/{id}", "data", "", "/api/albums/a1", "a1"},
    {"AlbumDeleteById", "DELETE", "/api/albums/{id}", "", "", "/api/albums/a1", "a1"},
    {"ArtistFindById", "GET", "/api/artists/{id}", "", "", "/api/artists/b2", "b2"},
    {"ArtistFind", "GET", "/api/artists", "", "where skip limit", "/api/artists", nullptr},
    {"ArtistCreate", "POST", "/api/artists", "data", "", "/api/artists", nullptr},
    {"ArtistCount", "GET", "/api/artists/count", "", "where", "/api/artists/count", nullptr},
    {"ArtistUpdate", "PUT", "/api/artists/{id}", "data", "", "/api/artists/b2", "b2"},
    {"ArtistDeleteById", "DELETE", "/api/artists/{id}", "", "", "/api/artists/b2", "b2"},
    {"PlaylistItemFindById", "GET", "/api/playlistitems/{id}", "", "", "/api/playlistitems/c3", "c3"},
    {"PlaylistItemFind", "GET", "/api/playlistitems", "", "where skip limit", "/api/playlistitems", nullptr},
    {"PlaylistItemsCreate", "POST", "/api/playlistitems", "items", "", "/api/playlistitems", nullptr},
    {"PlaylistItemCount", "GET", "/api/playlistitems/count", "", "where", "/api/playlistitems/count", nullptr},
    {"PlaylistItemUpdate", "PUT", "/api/playlistitems/{id}", "data", "", "/api/playlistitems/c3", "c3"},
    {"PlaylistItemDeleteById", "DELETE", "/api/playlistitems/{id}", "", "", "/api/playlistitems/c3", "c3"},
    {"PlaylistFindById", "GET", "/api/playlists/{id}", "", "", "/api/playlists/d4", "d4"},
    {"PlaylistFind", "GET", "/api/playlists", "", "where skip limit", "/api/playlists", nullptr},
    {"PlaylistCreate", "POST", "/api/playlists", "data", "", "/api/playlists", nullptr},
    {"PlaylistCount", "GET", "/api/playlists/count", "", "where", "/api/playlists/count", nullptr},
    {"PlaylistUpdate", "PUT", "/api/playlists/{id}", "data", "", "/api/playlists/d4", "d4"},
    {"PlaylistDeleteById", "DELETE", "/api/playlists/{id}", "", "", "/api/playlists/d4", "d4"},
    {"TrackFindById", "GET", "/api/tracks/{id}", "", "", "/api/tracks/e5", "e5"},
    {"TrackFind", "GET", "/api/tracks", "", "where skip limit", "/api/tracks", nullptr},
    {"TracksCreate", "POST", "/api/tracks", "tracks", "", "/api/tracks", nullptr},
    {"TrackCount", "GET", "/api/tracks-count", "", "where", "/api/tracks-count", nullptr},
    {"TrackUpdate", "PUT", "/api/tracks/{id}", "data", "", "/api/tracks/e5", "e5"},
    {"TrackDeleteById", "DELETE", "/api/tracks/{id}", "", "", "/api/tracks/e5", "e5"},
    {"TracksDeleteById", "DELETE", "/api/tracks", "", "ids", "/api/tracks", nullptr},
    {"LastAddedTracks", "GET", "/api/lastAddedTracks", "", "limit", "/api/lastAddedTracks", nullptr},
    {"UserFindById", "GET", "/api/users/{id}", "", "", "/api/users/f6", "f6"},
    {"WatchfolderFindById", "GET", "/api/watchfolders/{id}", "", "", "/api/watchfolders/g7", "g7"},
    {"WatchfolderFind", "GET", "/api/watchfolders", "", "where skip limit", "/api/watchfolders", nullptr},
    {"WatchfolderCreate", "POST", "/api/watchfolders", "data", "", "/api/watchfolders", nullptr},
    {"WatchfolderCount", "GET", "/api/watchfolders/count", "", "where", "/api/watchfolders/count", nullptr},
    {"WatchfolderUpdate", "PUT", "/api/watchfolders/{id}", "data", "", "/api/watchfolders/g7", "g7"},
    {"WatchfolderDeleteById", "DELETE", "/api/watchfolders/{id}", "", "", "/api/watchfolders/g7", "g7"},
};

// Both maintenance routes use GET with no body, so every field of their requests is a query field.
const RouteRow kMaintenance[] = {
    {"Wipe", "GET", "/library/wipe", "", "doNotWipeTokens wipeFiles", "/library/wipe", nullptr},
    {"Cleanup", "GET", "/library/cleanup", "", "wipeAccount", "/library/cleanup", nullptr},
};

// Each settings route binds appId from the path, and the Set routes fill item from the body, so
// nothing is left for the query.
const RouteRow kSettings[] = {
    {"List", "GET", "/settings/{appId}", "", "", "/settings/tessoruploader", "tessoruploader"},
    {"SetBoolItem", "PUT", "/settings/{appId}/bool", "item", "", "/settings/u/bool", "u"},
    {"SetStringItem", "PUT", "/settings/{appId}/string", "item", "", "/settings/u/string", "u"},
    {"SetIntItem", "PUT", "/settings/{appId}/int", "item", "", "/settings/u/int", "u"},
};

// Joins with single spaces and no leading or trailing one, as the queryFields column is written;
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "{id}" is the short form of "{id=*}".
std::string fullForm(std::string written) {
  // Each '}' becomes "=*}", and the search restarts three characters on, just past the new '}', so
  // the inserted brace is not rewritten again; "/a/{id}/b" turns into "/a/{id=*}/b". This holds
  // only for templates whose variables are all in short form, as every template in these tables
  // is.
  for (size_t at = written.find('}'); at != std::string::npos; at = written.find('}', at + 3)) {
    written.replace(at, 1, "=*}");
  }
  return written;
}

// ASSERT_ macros return from this helper only, so a wrong route count or a failed match stops
// checking the rest of the table, but not the calling test.
void expectRoutes(const Result<std::vector<Route>>& routes, const std::string& service, const RouteRow* rows,
                  size_t n) {
  ASSERT_OK(routes);
  ASSERT_EQ(routes->size(), n);
  for (size_t i = 0; i < n; ++i) {
    const RouteRow& row = rows[i];
    // Routes and rows are paired by index, so the table order must be the service's method order.
    const Route& r = (*routes)[i];
    SCOPED_TRACE(row.method);
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.grpcPath, "/" + service + "/" + row.method);
    EXPECT_EQ(r.httpMethod, row.httpMethod);
    EXPECT_EQ(templateText(r.pattern), fullForm(row.written));
    EXPECT_EQ(r.pattern.verb, "");
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(joined(r.queryFields), row.queryFields);
    // Every sample must match. Rows with a boundId expect exactly one binding, the {id} or {appId}
    // variable, and all other rows expect none.
    const auto bound = matchPath(r.pattern, row.samplePath);
    ASSERT_TRUE(bound.has_value());
    if (row.boundId) {
      ASSERT_EQ(bound->size(), 1u);
      EXPECT_EQ(bound->front().second, row.boundId);
    } else {
      EXPECT_TRUE(bound->empty());
    }
    // No pattern here ends in "**", so one more segment must make the match fail.
    EXPECT_FALSE(matchPath(r.pattern, std::string(row.samplePath) + "/more"));
  }
}

// withQuery must be 14: the Find and Count routes of six resource kinds, plus TracksDeleteById
// (ids) and LastAddedTracks (limit).
TEST(Routes, LibraryServiceEveryBindingButTheTwoSingleCreates) {
  expectRoutes(libraryRoutes(), "api.v1.Service", kLibrary, std::size(kLibrary));
  size_t withQuery = 0;
  for (const auto& r : *libraryRoutes()) withQuery += !r.queryFields.empty();
  EXPECT_EQ(withQuery, 14u);
}

TEST(Routes, MaintenanceServiceFillsItsRequestsFromTheQuery) {
  expectRoutes(maintenanceRoutes(), "library.v1.Service", kMaintenance, std::size(kMaintenance));
}

TEST(Routes, SettingsServiceBindsTheApplicationFromThePath) {
  expectRoutes(settingsRoutes(), "settings.v1.Service", kSettings, std::size(kSettings));
}

TEST(Routes, ACountPathAlsoFitsTheByIdPattern) {
  // Which of the two serves it is a gateway's choice; both patterns accept it.
  const auto& routes = *libraryRoutes();
  // By kLibrary's order, routes[0] is AlbumFindById and routes[3] is AlbumCount. "count" fills the
  // single "*" segment of the first, and it is also the literal of the second.
  EXPECT_TRUE(matchPath(routes[0].pattern, "/api/albums/count"));  // AlbumFindById, id "count"
  EXPECT_TRUE(matchPath(routes[3].pattern, "/api/albums/count"));  // AlbumCount
}

TEST(PathTemplate, CompilesTheAnnotationGrammar) {
  struct Row {
    const char* text;
    const char* full;
    const char* path;
    const char* bindings;  // "name=value" pairs, space-separated; nullptr: the path does not match
  };
  const Row rows[] = {
      {"/", "/", "/", ""},
      {"/", "/", "/a", nullptr},
      {"/a/*", "/a/*", "/a/b", ""},
      {"/a/*", "/a/*", "/a/", nullptr},
      {"/a/**", "/a/**", "/a", ""},
      {"/a/**", "/a/**", "/a/b/c", ""},
      {"/{name=**}", "/{name=**}", "/x/y/z", "name=x/y/z"},
      {"/v1/{name=shelves/*/books/*}:get", "/v1/{name=shelves/*/books/*}:get", "/v1/shelves/s1/books/b2:get",
       "name=shelves/s1/books/b2"},
      {"/v1/{name=shelves/*/books/*}:get", "/v1/{name=shelves/*/books/*}:get", "/v1/shelves/s1/books/b2", nullptr},
      {"/v1/{name=shelves/*}/books/{book.id}", "/v1/{name=shelves/*}/books/{book.id=*}", "/v1/shelves/s/books/7",
       "name=shelves/s book.id=7"},
      {"/a/{id}", "/a/{id=*}", "a/x", nullptr},
      {"/a/{id}", "/a/{id=*}", "/a/%2F", "id=%2F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " " + row.path);
    auto p = compilePathTemplate(row.text);
    ASSERT_OK(p);
    EXPECT_EQ(templateText(*p), row.full);
    const auto bound = matchPath(*p, row.path);
    ASSERT_EQ(bound.has_value(), row.bindings != nullptr);
    if (!bound) continue;
    std::string got;
    // Bindings are written in variable order as name=value, separated by spaces, to compare with
    // the bindings column; a match with no variables gives an empty string.
    for (const auto& [name, value] : *bound) got += (got.empty() ? "" : " ") + name + "=" + value;
    EXPECT_EQ(got, row.bindings);
  }
}

TEST(PathTemplate, RefusesTextOutsideTheGrammar) {
  for (const char* text : {"", "api/albums", "/a/{", "/a/{id", "/a/{1x}", "/a/{}", "/a/**/b", "/a/{x={y}}",
                           "/a/{x}/{x}", "/a:", "/a b", "/a//b", "/a/", "/a/*:x/y", "/{x=**}/y"}) {
    SCOPED_TRACE(text);
    auto p = compilePathTemplate(text);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("invalid path template"), std::string::npos);
  }
}

// A service of one method with the given binding, built beside the generated schemas.
class OneMethod {
 public:
  // Builds, in a pool of its own layered over the generated pool, a proto3 file holding message
  // Request (one string field, id) and a service whose method Call takes and returns Request, with
  // the given rule as its google.api.http option. A fresh pool per instance lets each row build
  // the same file name again. BuildFile gives null when the file does not build, and service()
  // passes that on.
  explicit OneMethod(const google::api::HttpRule& rule) : pool_(google::protobuf::DescriptorPool::generated_pool()) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("routes_test/one.proto");
    file.set_package("routes_test");
    file.set_syntax("proto3");
    file.add_dependency("google/api/annotations.proto");
    auto* request = file.add_message_type();
    request->set_name("Request");
    auto* id = request->add_field();
    id->set_name("id");
    id->set_number(1);
    id->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    id->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* method = file.add_service()->add_method();
    file.mutable_service(0)->set_name("Service");
    method->set_name("Call");
    method->set_input_type(".routes_test.Request");
    method->set_output_type(".routes_test.Request");
    *method->mutable_options()->MutableExtension(google::api::http) = rule;
    file_ = pool_.BuildFile(file);
  }
  const google::protobuf::ServiceDescriptor* service() const { return file_ ? file_->service(0) : nullptr; }

 private:
  // pool_ is declared before file_ and so is built first; file_ points into it and is valid only
  // while this object lives.
  google::protobuf::DescriptorPool pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

TEST(Routes, RefuseBindingsThatNameNoFieldOrHaveNoPath) {
  struct Row {
    const char* get;
    const char* body;
    const char* error;  // nullptr: compiles
  };
  // Both passing rows leave no query field, since id is bound by the path or the whole request by
  // "*". "{id.deeper}" descends into id, which is a string, hence "not a message". The last row
  // sets no HTTP method at all.
  const Row rows[] = {
      {"/x/{id}", "", nullptr},
      {"/x", "*", nullptr},
      {"/x/{nope}", "", "has no field \"nope\""},
      {"/x/{id.deeper}", "", "id is not a message"},
      {"/x", "nope", "has no field \"nope\" for the body"},
      {"/x/{", "", "invalid path template"},
      {nullptr, "", "HTTP rule without a path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.get ? row.get : "(none)");
    google::api::HttpRule rule;
    // A null get leaves the rule's pattern unset, while the body is set in every row.
    if (row.get) rule.set_get(row.get);
    rule.set_body(row.body);
    OneMethod one(rule);
    ASSERT_NE(one.service(), nullptr);
    auto routes = compileRoutes(one.service());
    if (!row.error) {
      ASSERT_OK(routes);
      ASSERT_EQ(routes->size(), 1u);
      EXPECT_TRUE((*routes)[0].queryFields.empty());  // bound by the path, or by the whole body
      continue;
    }
    ASSERT_FALSE(routes.ok());
    EXPECT_NE(routes.error().message().find(row.error), std::string::npos) << routes.error().message();
    // Every error must name the failing method by its gRPC path.
    EXPECT_NE(routes.error().message().find("/routes_test.Service/Call"), std::string::npos);
  }
}

// The main get and the two additional bindings give three routes, in that order. The POST route
// takes id from the body. The HEAD route on "/z" binds id by neither path nor body, so id falls to
// the query.
TEST(Routes, AdditionalBindingsAreRoutesOfTheirOwn) {
  google::api::HttpRule rule;
  rule.set_get("/x/{id}");
  rule.add_additional_bindings()->set_post("/y");
  rule.mutable_additional_bindings(0)->set_body("id");
  rule.add_additional_bindings()->mutable_custom()->set_kind("HEAD");
  rule.mutable_additional_bindings(1)->mutable_custom()->set_path("/z");
  OneMethod one(rule);
  ASSERT_NE(one.service(), nullptr);
  auto routes = compileRoutes(one.service());
  ASSERT_OK(routes);
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[1].httpMethod, "POST");
  EXPECT_EQ((*routes)[1].body, "id");
  EXPECT_EQ((*routes)[2].httpMethod, "HEAD");
  EXPECT_EQ(joined((*routes)[2].queryFields), "id");
}

}  // namespace
}  // namespace tessor::services
