// The saved account record: its plain form, its protection under the user's data key, and its
// place in the store.

#include "library/data/account_record.h"

#include <openssl/crypto.h>

#include "library/data/db_internal.h"

namespace tessor::data {

namespace {

// Binds the protected account record to the place it is stored.
constexpr std::string_view kInfoContext = "Info/accountInfo";

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// ---- the plain form ----------------------------------------------------------------------------

void writeRecord(mp::Writer& w, const account::Info& r) {
  // The count must match the keys written below: 13 top-level keys, with the Soundcloud, Dropbox
  // and Spotify maps counting as one each. Adding a field means raising it.
  w.map(13);
  w.key("UserID").str(r.UserID);
  w.key("Email").str(r.Email);
  w.key("FirstName").str(r.FirstName);
  w.key("LastName").str(r.LastName);
  w.key("CloudToken").str(r.CloudToken);
  w.key("Servers").strings(r.Servers);
  // The map(2) header makes the next two keys members of Soundcloud; once they are written, keys
  // go back to the top level.
  w.key("Soundcloud").map(2);
  w.key("ClientID").str(r.Soundcloud.ClientID);
  w.key("AccessToken").str(r.Soundcloud.AccessToken);
  w.key("Dropbox").map(1);
  w.key("AccessToken").str(r.Dropbox.AccessToken);
  w.key("Spotify").map(2);
  w.key("Username").str(r.Spotify.Username);
  w.key("AuthData").str(r.Spotify.AuthData);
  // The token's fields sit at the top level because the Spotify map already has its two members.
  // readRecord tells this AccessToken apart from the nested ones by its level.
  w.key("AccessToken").str(r.Token.AccessToken);
  w.key("TokenType").str(r.Token.TokenType);
  w.key("RefreshToken").str(r.Token.RefreshToken);
  w.key("Expiry");
  if (r.Token.Expiry)
    w.time(*r.Token.Expiry);
  else
    w.nil();  // a token without a lifetime never expires
}

bool readRecord(const msgpack::object& o, account::Info& out) {
  // Reset first, so fields missing from the stored map stay at their defaults instead of keeping
  // the caller's earlier values.
  out = account::Info{};
  // Returns false only when o is not a map. Members with unknown names are ignored, and nested
  // values that are not maps leave their fields empty.
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "UserID")
      out.UserID = mp::asString(v);
    else if (k == "Email")
      out.Email = mp::asString(v);
    else if (k == "FirstName")
      out.FirstName = mp::asString(v);
    else if (k == "LastName")
      out.LastName = mp::asString(v);
    else if (k == "CloudToken")
      out.CloudToken = mp::asString(v);
    else if (k == "Servers")
      out.Servers = mp::asStrings(v);
    else if (k == "Soundcloud")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "ClientID")
          out.Soundcloud.ClientID = mp::asString(vv);
        else if (kk == "AccessToken")
          out.Soundcloud.AccessToken = mp::asString(vv);
      });
    else if (k == "Dropbox")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "AccessToken") out.Dropbox.AccessToken = mp::asString(vv);
      });
    else if (k == "Spotify")
      mp::forEachMember(v, [&](std::string_view kk, const msgpack::object& vv) {
        if (kk == "Username")
          out.Spotify.Username = mp::asString(vv);
        else if (kk == "AuthData")
          out.Spotify.AuthData = mp::asString(vv);
      });
    else if (k == "AccessToken")
      out.Token.AccessToken = mp::asString(v);
    else if (k == "TokenType")
      out.Token.TokenType = mp::asString(v);
    else if (k == "RefreshToken")
      out.Token.RefreshToken = mp::asString(v);
    else if (k == "Expiry")
      out.Token.Expiry = mp::asTime(v);  // the zero time reads as none
  });
}

// ---- at rest -----------------------------------------------------------------------------------

Result<std::string> DB::dataKey(bool create) {
  // The lock covers load and create together, so two callers cannot both find no key and each
  // create a different one.
  MutexLock lock(keyMu_);
  // Cached after the first load or create; later calls do not touch the key store.
  if (key_) return *key_;
  ASSIGN_OR_RETURN(auto loaded, o_.keys->Load());
  if (loaded) {
    key_ = *loaded;
    return *key_;
  }
  // Readers pass create=false, because a newly made key could never open a record sealed under an
  // earlier one.
  if (!create) return Error("no store key");
  ASSIGN_OR_RETURN(key_, o_.keys->Create());
  return *key_;
}

// wasPlain reports whether the stored value was in the unprotected form; protectPlainRecord relies
// on it.
Result<account::Info> DB::readAccountInfo(bool* wasPlain) {
  if (wasPlain) *wasPlain = false;
  std::string raw;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(auto v, tx.Get(kInfoBucket, mp::encodeKey(kAccountInfoKey)));
    if (!v) return kv::notFoundError();
    raw.assign(*v);
    return Status::Ok();
  }));
  std::string plain;
  // Any value that isSealed does not recognise is taken as the plain form as it stands.
  if (secret::isSealed(raw)) {
    // Without the key, or with a value that does not decrypt, there is no saved record.
    auto key = dataKey(false);
    if (!key.ok()) return Error::wrap("could not unlock the saved record", key.error());
    ASSIGN_OR_RETURN(plain, secret::open(*key, raw, kInfoContext));
  } else {
    plain = raw;
    if (wasPlain) *wasPlain = true;
  }
  account::Info info;
  // This default stands when the value parses but readRecord rejects it because it is not a map.
  Result<account::Info> out = Error("damaged record: not a map");
  {
    // The parsed tree refers into plain's bytes, so it is scoped to end before plain is wiped. The
    // fields are copied into info first.
    auto p = mp::parse(plain);
    if (!p.ok())
      out = p.error();
    else if (readRecord(p->get(), info))
      out = std::move(info);
  }
  // Reached on every path once the value has been read, whether it parsed or not.
  cleanse(plain);
  cleanse(raw);
  return out;
}

Result<account::Info> DB::AccountInfo() { return readAccountInfo(nullptr); }

void DB::protectPlainRecord() {
  bool wasPlain = false;
  auto saved = readAccountInfo(&wasPlain);
  // When the record is missing, unreadable or already sealed, there is nothing to convert, so only
  // the first opening after an older version rewrites it.
  if (!saved.ok() || !wasPlain) return;
  // Left in the plain form by an older version: protect it now and rewrite the file so that the
  // plain bytes do not linger in its free pages.
  if (!checkErr(SaveAccountInfo(*saved), "could not protect saved account info"))
    checkErr(kv_->Compact(), "could not compact db file");
}

Status DB::SaveAccountInfo(const account::Info& info) {
  // create=true: the first save makes the key if none exists yet.
  auto key = dataKey(true);
  if (!key.ok()) return Error::wrap("could not get the store key", key.error());
  mp::Writer w;
  writeRecord(w, info);
  std::string plain = w.take();
  // The same context is passed to secret::open in readAccountInfo; a value sealed under another
  // context would not open there.
  auto sealed = secret::seal(*key, plain, kInfoContext);
  // Wiped before the seal result is checked, so the plain bytes are also cleared when sealing
  // fails.
  cleanse(plain);
  if (!sealed.ok()) return sealed.error();
  return kv_->Update([&](kv::Txn& tx) { return tx.Put(kInfoBucket, mp::encodeKey(kAccountInfoKey), *sealed); });
}

Status DB::DropAccountInfo() {
  return kv_->Update([&](kv::Txn& tx) -> Status {
    Status st = tx.Del(kInfoBucket, mp::encodeKey(kAccountInfoKey));
    // Deleting a record that is not there counts as success, so dropping twice is not an error.
    if (!st.ok() && kv::isNotFound(st.error())) return Status::Ok();
    return st;
  });
}

}  // namespace tessor::data
