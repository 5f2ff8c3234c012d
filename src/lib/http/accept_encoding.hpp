#pragma once

// Accept-Encoding (RFC 9110 §12.5.3): how much a request wants each content coding. Reads the
// request's header only, allocates nothing; any thread.

#include <string_view>

#include "lib/http/http.hpp"

namespace lib::http {

// How a request's Accept-Encoding weighs one content coding.
struct Acceptance {
  // Named by an entry of its own or by "*", whatever the weight: an answer that could use the
  // coding then depends on the field.
  bool named = false;
  // In thousandths: 1000 for q=1; 0 refuses the coding.
  int weight = 0;

  bool accepted() const { return weight > 0; }
};

// The weight the request gives coding ("br", "gzip", "identity", ... in any case): an entry
// naming it first ("x-gzip" names gzip), else "*", which stands for every coding the field does
// not name, identity included; else identity is acceptable (1000) and every other coding refused
// (0). Every Accept-Encoding field counts, as one list; a coding named twice gets the lower
// weight, so a refusal anywhere holds. An entry that does not parse (a parameter other than q, a
// weight out of the grammar: "q=1.5", "q=0.0001") is skipped: a garbled field never wins a
// coding the client did not plainly ask for.
// No field at all leaves a server free to use any coding, but a client that sends none seldom
// decodes one: here it accepts identity alone.
Acceptance acceptance(const Header& h, std::string_view coding);

}  // namespace lib::http
