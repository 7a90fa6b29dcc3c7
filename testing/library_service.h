#pragma once
// A stand-in of the service API on the gRPC test peer: the library service's creations (artists,
// albums, tracks, playlists, playlist items) answered with fresh identifiers and recorded in
// order, and the settings service's list and change over an in-memory table.
//
// The records it makes are held by the id the client sent: a creation repeated with that id makes
// nothing new (an artist, album or playlist answers the record made then; a track or playlist
// item, whose id is kept as sent, is refused with AlreadyExists), so held() is what the user's
// library holds. A second peer only
// presents the certificate chain, as the service's web site does.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/grpc_peer.h"

namespace tessor::testing {

class LibraryService {
 public:
  // One creation the service took (or refused): the method, the record's name and the record.
  struct Created {
    std::string method;  // "ArtistCreate", ...
    std::string name;
    std::string bytes;  // the record, serialized
    std::string token;  // the bearer token it came with
  };

  LibraryService();
  void start();
  void stop();
  // "127.0.0.1:PORT" of the API host and of the web site.
  std::string apiAddress() const { return api_.address(); }
  std::string siteAddress() const { return site_.address(); }

  // Creations whose record has this name are refused (Internal).
  void refuseName(const std::string& name);
  void clearRefusals();
  std::vector<Created> created() const;
  std::vector<Created> created(const std::string& method) const;
  // The records made by `method` that the service holds, one per id, in the order made.
  std::vector<Created> held(const std::string& method) const;

  // The next creation by `method` is made and held, and its answer waits until release() or
  // stop(): the service has done the step while its client still waits.
  void holdNext(const std::string& method);
  // Waits (bounded) until a creation is held back.
  bool waitForHeld(std::chrono::milliseconds bound = std::chrono::seconds(60));
  void release();
  GrpcPeer& api() { return api_; }

 private:
  GrpcPeer site_;
  GrpcPeer api_;
  mutable std::mutex mu_;
  std::condition_variable heldCv_;
  std::set<std::string> refused_;
  std::vector<Created> created_;
  std::vector<Created> held_;
  std::map<std::pair<std::string, std::string>, std::string> madeFor_;  // (method, id sent) -> answer
  std::string holdMethod_;
  bool holding_ = false, released_ = false;
  std::vector<std::pair<std::string, std::string>> settings_;  // name, serialized item
};

}  // namespace tessor::testing
