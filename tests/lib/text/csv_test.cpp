// CSV cells: quoting exactly when a cell needs it, and outside text that a spreadsheet would run
// as a formula turned into plain text.

#include "lib/text/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::text {
namespace {

TEST(Csv, Cells) {
  struct Case {
    std::string in;
    const char* field;  // appendCsvField
    const char* text;   // appendCsvText
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
      {"cr\r", "\"cr\r\"", "\"cr\r\""},
      {"=SUM(A1)", "=SUM(A1)", "'=SUM(A1)"},
      {"+1", "+1", "'+1"},
      {"-1", "-1", "'-1"},
      {"@x", "@x", "'@x"},
      {"\t=1", "\t=1", "'\t=1"},
      {"\r=1", "\"\r=1\"", "\"'\r=1\""},
      {"=a,b", "\"=a,b\"", "\"'=a,b\""},
      {"a=b", "a=b", "a=b"},  // only the first character counts
  };
  for (const auto& c : cases) {
    std::string field, text;
    appendCsvField(field, c.in);
    appendCsvText(text, c.in);
    EXPECT_EQ(field, c.field) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

}  // namespace
}  // namespace lib::text
