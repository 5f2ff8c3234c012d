// An answer's bytes, built where its handler ran: a worker, or the I/O thread for inline routes.
#include "lib/http/answer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "lib/http/cookie.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/sniff.hpp"
#include "lib/http/token.hpp"

namespace lib::http {

namespace {

// File ranges up to this size travel in the same write as the header.
constexpr std::uint64_t kInlineFileMax = 64 * 1024;
constexpr int kMaxIov = 64;
constexpr std::size_t kSendfileChunk = 1 << 20;

// The Date value, formatted again only when the second changes.
std::string_view cachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

bool preadAll(int fd, char* out, std::uint64_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The first bytes of the body, for sniffing its type.
std::optional<std::string> bodyPrefix(const ResponseWriter& w, std::size_t n) {
  std::string out;
  for (const auto& seg : w.body()) {
    if (out.size() >= n) break;
    std::size_t want = n - out.size();
    if (!seg.fd) {
      out.append(seg.text, 0, want);
      continue;
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(want, seg.length));
    std::size_t at = out.size();
    out.resize(at + take);
    if (!preadAll(*seg.fd, out.data() + at, take, seg.offset)) return std::nullopt;
  }
  return out;
}

// The status line and header fields, each value trimmed and unable to start a line of its own.
void writeHead(std::string& out, bool http11, int status, const Header& h) {
  out.reserve(512);  // the security headers alone take about 300 bytes
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  if (auto text = statusText(status); !text.empty()) {
    out.append(text);
  } else {
    out += "status code " + std::to_string(status);
  }
  out += "\r\n";
  for (const auto& [name, value] : h.fields()) {
    if (!isToken(name)) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
      v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    out += name;
    out += ": ";
    std::size_t at = out.size();
    out += v;
    for (std::size_t i = out.find_first_of("\r\n", at); i != std::string::npos;
         i = out.find_first_of("\r\n", i + 1)) {
      out[i] = ' ';
    }
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

namespace {

// The header of w's answer, completed for req, as the first piece; sets how the body goes.
void layoutHead(Exchange& ex, bool draining) {
  Request& req = ex.req;
  ResponseWriter& w = ex.w;
  int status = w.status();
  if (status < 100 || status > 999) {
    w = ResponseWriter{};
    w.writeHeader(500);
    status = 500;
  }
  Header& h = w.header();
  bool http11 = req.versionMinor >= 1;
  bool isHead = req.method == "HEAD";
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (w.willClose() || h.hasToken("Connection", "close") || req.bodyReadFailed() || draining) {
    ex.keepAlive = false;
  }

  ex.chunked = false;
  if (!bodyAllowed) {
    w.discardBody();
  } else {
    std::uint64_t size = w.bodySize();
    if (size > 0 && !h.has("Content-Type")) {
      auto prefix = bodyPrefix(w, kSniffLen);
      if (!prefix) {
        ex.abort = true;
        return;
      }
      h.set("Content-Type", detectContentType(*prefix));
    }
    if (h.has("Transfer-Encoding")) {
      h.del("Content-Length");
      if (http11) {
        ex.chunked = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        // HTTP/1.0 has no chunking: the end of the connection ends the body.
        h.del("Transfer-Encoding");
        ex.keepAlive = false;
      }
    } else if (size > 0 || (!isHead && !h.has("Content-Length"))) {
      h.set("Content-Length", std::to_string(size));
    }
  }
  if (!h.has("Date")) h.set("Date", cachedDate());
  if (!ex.keepAlive) {
    if (http11) {
      if (!h.hasToken("Connection", "close")) h.set("Connection", "close");
    } else {
      h.del("Connection");
    }
  } else if (!http11) {
    h.set("Connection", "keep-alive");
  }

  ex.pieces.reserve(4);
  writeHead(ex.head, http11, status, h);
  ex.pieces.push_back(Exchange::Piece{.text = ex.head});
  ex.sendBody = !isHead && bodyAllowed;
}

// w's body as pieces, each a chunk when the answer is chunked.
void layoutBody(Exchange& ex) {
  if (!ex.sendBody) return;
  for (const auto& seg : ex.w.body()) {
    std::uint64_t len = seg.fd ? seg.length : seg.text.size();
    if (len == 0) continue;
    if (ex.chunked) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(len));
      ex.pieces.push_back(Exchange::Piece{.text = ex.scratch.emplace_front(size, n)});
    }
    if (!seg.fd) {
      ex.pieces.push_back(Exchange::Piece{.text = seg.text});
    } else if (len <= kInlineFileMax) {
      std::string& data = ex.scratch.emplace_front(static_cast<std::size_t>(len), '\0');
      if (!preadAll(*seg.fd, data.data(), len, seg.offset)) {
        ex.abort = true;
        return;
      }
      ex.pieces.push_back(Exchange::Piece{.text = data});
    } else {
      ex.pieces.push_back(Exchange::Piece{.fd = *seg.fd, .offset = seg.offset, .length = len});
    }
    if (ex.chunked) ex.pieces.push_back(Exchange::Piece{.text = "\r\n"});
  }
}

}  // namespace

void prepareAnswer(Exchange& ex, bool draining) {
  if (!ex.streaming) {
    layoutHead(ex, draining);
    if (ex.abort) return;
  }
  layoutBody(ex);
  if (ex.abort) return;
  if (ex.sendBody && ex.chunked) ex.pieces.push_back(Exchange::Piece{.text = "0\r\n\r\n"});
}

void prepareStreamPart(Exchange& ex, bool draining) {
  if (!ex.streaming) {
    ex.streaming = true;
    ex.w.header().set("Transfer-Encoding", "chunked");
    layoutHead(ex, draining);
    if (ex.abort) return;
  }
  layoutBody(ex);
}

void prepareRefusal(Exchange& ex, int status, std::string_view text) {
  ex.keepAlive = false;
  std::string& h = ex.head;
  h = "HTTP/1.1 " + std::to_string(status) + " ";
  h.append(statusText(status));
  h += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  h += std::to_string(text.size());
  h += "\r\n\r\n";
  h.append(text);
  ex.pieces.push_back(Exchange::Piece{.text = h});
}

AnswerSender::Sent AnswerSender::send(int fd, const std::vector<Exchange::Piece>& pieces) {
  while (piece_ < pieces.size()) {
    Sent s = pieces[piece_].fd >= 0 ? sendFile(fd, pieces[piece_]) : sendText(fd, pieces);
    if (s != Sent::All) return s;
  }
  return Sent::All;
}

// All here: what was offered went out, or a signal broke in; either way, go on.
AnswerSender::Sent AnswerSender::sendText(int fd, const std::vector<Exchange::Piece>& pieces) {
  std::array<iovec, kMaxIov> iov;
  std::size_t count = 0, total = 0;
  for (std::size_t i = piece_; i < pieces.size() && pieces[i].fd < 0 && count < iov.size(); ++i) {
    std::string_view t = pieces[i].text;
    if (i == piece_) t.remove_prefix(pieceOff_);
    if (t.empty()) continue;
    iov[count++] = iovec{const_cast<char*>(t.data()), t.size()};
    total += t.size();
  }
  std::size_t n = 0;
  bool full = false;
  if (count > 0) {
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = count;
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) return Sent::All;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Full;
    if (r < 0) return Sent::Failed;
    n = static_cast<std::size_t>(r);
    // A short write means the send buffer is full; the next edge says when it has room.
    full = n < total;
  }
  while (piece_ < pieces.size() && pieces[piece_].fd < 0) {
    std::size_t left = pieces[piece_].text.size() - pieceOff_;
    if (n < left) {
      pieceOff_ += n;
      break;
    }
    n -= left;
    ++piece_;
    pieceOff_ = 0;
  }
  return full ? Sent::Full : Sent::All;
}

AnswerSender::Sent AnswerSender::sendFile(int fd, const Exchange::Piece& p) {
  if (!fileStarted_) {
    fileStarted_ = true;
    fileOffset_ = p.offset;
    fileLeft_ = p.length;
  }
  while (fileLeft_ > 0) {
    auto off = static_cast<off_t>(fileOffset_);
    ssize_t n =
        ::sendfile(fd, p.fd, &off,
                   static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kSendfileChunk)));
    if (n > 0) {
      fileOffset_ += static_cast<std::uint64_t>(n);
      fileLeft_ -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Full;
    // A write error, or the file ended early: the promised length cannot be kept.
    return Sent::Failed;
  }
  fileStarted_ = false;
  ++piece_;
  return Sent::All;
}

}  // namespace lib::http
