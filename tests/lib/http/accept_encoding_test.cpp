/*
 * Checks how Accept-Encoding fields become a weight in thousandths and a named flag for br, gzip
 * and identity. Each row's fields go into a Header, which is then asked about the three codings in
 * turn. A coding's own entry beats "*"; with neither, the weight is 0, except that identity stays
 * acceptable at 1000. When a coding is listed twice, the lower weight counts.
 */
#include "lib/http/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace lib::http {
namespace {

// named is also true when "*" settled the weight, so it tells a refusal (0, named) from a coding
// the client did not mention (0, unnamed).
struct Want {
  int weight;
  bool named;
};

// Both overloads must word their result alike, since the tests compare the two strings; a failure
// then prints the weight and flag in readable form.
std::string show(const Acceptance& a) {
  return std::to_string(a.weight) + (a.named ? " named" : " unnamed");
}
std::string show(const Want& w) {
  return std::to_string(w.weight) + (w.named ? " named" : " unnamed");
}

struct Case {
  std::initializer_list<const char*> fields;  // each an Accept-Encoding field; none: no field
  Want br;
  Want gzip;
  Want identity;
};

// Weights in thousandths.
TEST(AcceptEncoding, WeightsOfEachCoding) {
  // Weights keep three decimals: q=0.001 gives 1 and q=0.5 gives 500, while q=0.0001 has one digit
  // too many and voids its entry. x-gzip counts as gzip, so "gzip;q=0, x-gzip" leaves gzip at 0.
  const Case cases[] = {
      {{}, {0, false}, {0, false}, {1000, false}},  // no field: identity alone
      {{""}, {0, false}, {0, false}, {1000, false}},
      {{"br"}, {1000, true}, {0, false}, {1000, false}},
      {{"gzip, deflate, br, zstd"}, {1000, true}, {1000, true}, {1000, false}},
      {{"gzip;q=0, br"}, {1000, true}, {0, true}, {1000, false}},
      {{"br;q=0"}, {0, true}, {0, false}, {1000, false}},
      {{"*"}, {1000, true}, {1000, true}, {1000, true}},
      {{"*;q=0, gzip"}, {0, true}, {1000, true}, {0, true}},
      {{"*;q=0, identity"}, {0, true}, {0, true}, {1000, true}},
      {{"*, br;q=0"}, {0, true}, {1000, true}, {1000, true}},
      {{"identity"}, {0, false}, {0, false}, {1000, true}},
      {{"identity;q=0"}, {0, false}, {0, false}, {0, true}},
      {{"GZIP, Br"}, {1000, true}, {1000, true}, {1000, false}},
      {{"br;q=0.001"}, {1, true}, {0, false}, {1000, false}},
      {{"x-gzip"}, {0, false}, {1000, true}, {1000, false}},
      {{"X-GZip;q=0.5"}, {0, false}, {500, true}, {1000, false}},
      {{"gzip;q=1, br;q=0.1"}, {100, true}, {1000, true}, {1000, false}},
      {{"br ; Q=1.0 ,gzip;q=0."}, {1000, true}, {0, true}, {1000, false}},
      {{" ,, br ,"}, {1000, true}, {0, false}, {1000, false}},
      // Named twice: the refusal holds, in either order and across fields.
      {{"br, br;q=0"}, {0, true}, {0, false}, {1000, false}},
      {{"gzip;q=0, x-gzip"}, {0, false}, {0, true}, {1000, false}},
      {{"br;q=0.5", "br;q=0.8, gzip"}, {500, true}, {1000, true}, {1000, false}},
      {{"gzip", "br"}, {1000, true}, {1000, true}, {1000, false}},
      // Entries that do not parse are skipped, never read as a plain acceptance.
      {{"br;q=1.5"}, {0, false}, {0, false}, {1000, false}},
      {{"br;q=0.0001"}, {0, false}, {0, false}, {1000, false}},
      {{"br;q="}, {0, false}, {0, false}, {1000, false}},
      {{"br;q=-1"}, {0, false}, {0, false}, {1000, false}},
      {{"br;q=0.5;q=1"}, {0, false}, {0, false}, {1000, false}},
      {{"br;level=11, gzip"}, {0, false}, {1000, true}, {1000, false}},
      {{"b r, gzip;q=1.0"}, {0, false}, {1000, true}, {1000, false}},
      {{"*;q=x, identity;q=0.5"}, {0, false}, {0, false}, {500, true}},
      // Other codings are not these.
      {{"brotli, gzip2, deflate"}, {0, false}, {0, false}, {1000, false}},
  };
  for (const auto& c : cases) {
    Header h;
    std::string label;
    for (const char* f : c.fields) {
      // Adds each string as a field of its own instead of joining them, so rows with two strings
      // test merging across fields.
      h.add("Accept-Encoding", f);
      label += std::string(label.empty() ? "" : " | ") + "\"" + f + "\"";
    }
    if (c.fields.size() == 0) label = "(no field)";
    SCOPED_TRACE(label);
    EXPECT_EQ(show(acceptance(h, "br")), show(c.br));
    EXPECT_EQ(show(acceptance(h, "gzip")), show(c.gzip));
    EXPECT_EQ(show(acceptance(h, "identity")), show(c.identity));
  }
}

// "x-gzip" asked about is gzip, and field names match in any case.
TEST(AcceptEncoding, AliasesAndFieldNames) {
  Header h;
  h.add("accept-encoding", "gzip;q=0.3");
  // A "br" in another header must not count, which the last check confirms.
  h.add("Accept-Language", "br");
  EXPECT_EQ(acceptance(h, "x-gzip").weight, 300);
  EXPECT_EQ(acceptance(h, "GZIP").weight, 300);
  EXPECT_FALSE(acceptance(h, "br").named);
}

}  // namespace
}  // namespace lib::http
