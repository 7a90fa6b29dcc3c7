#include "library/data/account_record.h"

namespace tessor::data {

void writeRecord(mp::Writer& w, const account::Info& r) {
  w.map(13);
  w.key("UserID").str(r.UserID);
  w.key("Email").str(r.Email);
  w.key("FirstName").str(r.FirstName);
  w.key("LastName").str(r.LastName);
  w.key("CloudToken").str(r.CloudToken);
  w.key("Servers").strings(r.Servers);
  w.key("Soundcloud").map(2);
  w.key("ClientID").str(r.Soundcloud.ClientID);
  w.key("AccessToken").str(r.Soundcloud.AccessToken);
  w.key("Dropbox").map(1);
  w.key("AccessToken").str(r.Dropbox.AccessToken);
  w.key("Spotify").map(2);
  w.key("Username").str(r.Spotify.Username);
  w.key("AuthData").str(r.Spotify.AuthData);
  w.key("AccessToken").str(r.Token.AccessToken);
  w.key("TokenType").str(r.Token.TokenType);
  w.key("RefreshToken").str(r.Token.RefreshToken);
  w.key("Expiry");
  if (r.Token.Expiry) w.time(*r.Token.Expiry);
  else w.nil();  // a token without a lifetime never expires
}

bool readRecord(const msgpack::object& o, account::Info& out) {
  out = account::Info{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "UserID") out.UserID = mp::asString(v);
    else if (k == "Email") out.Email = mp::asString(v);
    else if (k == "FirstName") out.FirstName = mp::asString(v);
    else if (k == "LastName") out.LastName = mp::asString(v);
    else if (k == "CloudToken") out.CloudToken = mp::asString(v);
    else if (k == "Servers") out.Servers = mp::asStrings(v);
    else if (k == "Soundcloud")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "ClientID") out.Soundcloud.ClientID = mp::asString(vv);
        else if (kk == "AccessToken") out.Soundcloud.AccessToken = mp::asString(vv);
      });
    else if (k == "Dropbox")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "AccessToken") out.Dropbox.AccessToken = mp::asString(vv);
      });
    else if (k == "Spotify")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "Username") out.Spotify.Username = mp::asString(vv);
        else if (kk == "AuthData") out.Spotify.AuthData = mp::asString(vv);
      });
    else if (k == "AccessToken") out.Token.AccessToken = mp::asString(v);
    else if (k == "TokenType") out.Token.TokenType = mp::asString(v);
    else if (k == "RefreshToken") out.Token.RefreshToken = mp::asString(v);
    else if (k == "Expiry") out.Token.Expiry = mp::asTime(v);  // the zero time reads as none
  });
}

}  // namespace tessor::data
