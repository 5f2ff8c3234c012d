#pragma once

// A recording's downloads, written batch by batch into an unlinked temporary file that the answer
// then sends from disk: the frames as CSV, the events as NDJSON (each event's text byte for
// byte, one a line), and the whole upload rebuilt as JSON. Memory stays at one batch of rows
// and one write buffer whatever the recording's size. Called on a worker thread.
// A file, not a stream from the database: the worker and its pooled connection are free once the
// rows are read, so a slow client costs a connection on the I/O loop, never a worker.

#include <memory>
#include <string>

#include "lib/errors/errors.hpp"
#include "lib/http/http.hpp"
#include "site/recordings/store.hpp"

namespace site::recordings {

enum class Download { Csv, Events, Json };

// Fills the body (and its Content-Type and Content-Disposition) from the reader; nothing is
// written to w on failure.
lib::Status writeDownload(Download kind, Store::Reader& reader, lib::http::ResponseWriter& w);

}  // namespace site::recordings
