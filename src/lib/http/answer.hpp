#pragma once

// A request and its answer between a connection and its handler: the answer laid out where the
// handler ran (worker or I/O thread), then sent on the connection's loop.

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.hpp"

namespace lib::http {

struct Exchange {
  struct Piece {
    std::string_view text;  // used when fd < 0
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  Request req;
  ResponseWriter w;
  Runs runs = Runs::Worker;  // where the handler runs, as its route says
  bool keepAlive = true;
  bool abort = false;  // close without answering
  // A streamed answer (ResponseWriter::flush): its header is out, and how its body goes.
  bool streaming = false;
  bool chunked = false;
  bool sendBody = false;
  std::string head;
  std::forward_list<std::string> scratch;  // chunk framing, inlined file ranges: stable addresses
  std::vector<Piece> pieces;
};

// Completes w's header for req and lays out the pieces. Reads the start of the body to sniff a
// missing Content-Type and reads small file ranges whole; sets abort when those reads fail.
void prepareAnswer(Exchange& ex, bool draining);

// A part of a streamed answer: the first time the header (chunked, or for HTTP/1.0 ended by the
// connection's close), then what w's body holds. The caller empties the body once the pieces are
// sent. prepareAnswer then lays out only the rest and the end.
void prepareStreamPart(Exchange& ex, bool draining);

// The answer to a request refused before any handler ran: status, the text as a plain-text
// body, and the connection closed after it.
void prepareRefusal(Exchange& ex, int status, std::string_view text);

// Writes an answer's pieces to a non-blocking socket for as long as the socket takes them, and
// carries on where it stopped at the next call. Text pieces in a row go out in one gathered
// write; file ranges by sendfile.
class AnswerSender {
 public:
  enum class Sent {
    All,     // every piece is out
    Full,    // the socket takes no more for now
    Failed,  // a write failed, or a file ended before its range: the answer cannot be whole
  };

  // Starts on a new answer.
  void reset() { *this = AnswerSender{}; }
  Sent send(int fd, const std::vector<Exchange::Piece>& pieces);

 private:
  Sent sendText(int fd, const std::vector<Exchange::Piece>& pieces);
  Sent sendFile(int fd, const Exchange::Piece& p);

  std::size_t piece_ = 0;
  std::size_t pieceOff_ = 0;  // of a text piece
  bool fileStarted_ = false;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLeft_ = 0;
};

}  // namespace lib::http
