#pragma once

// The recordings routes: the list, a run's page and downloads, and deleting a run. Handlers run
// on the worker pool behind the session middleware; without a session they send the browser to
// /login, and a recording of another member answers exactly as a missing one.

#include <memory>

#include "auth/auth.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "site/recordings/store.hpp"

namespace site::recordings {

struct Handler {
  std::shared_ptr<const Store> store;
  auth::Auth auth;  // for the audit event of a deletion
  lib::log::LoggerPtr log;

  // GET /recordings[?demo=..&after=..]
  void list(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // GET /recordings/{id}, {id}.csv and {id}.json
  void recording(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // GET /recordings/{id}/events.ndjson
  void events(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // POST /recordings/{id}/delete
  void remove(lib::http::ResponseWriter& w, lib::http::Request& r) const;

 private:
  // Answers the recording's page; returns the bytes its columns held.
  std::size_t recordingPage(lib::http::ResponseWriter& w, lib::http::Request& r,
                            std::int64_t userID, std::int64_t id) const;
};

}  // namespace site::recordings
