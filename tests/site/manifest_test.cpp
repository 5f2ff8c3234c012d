// module.json: what a manifest may say, and every way it can be wrong.
#include "site/manifest.hpp"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(ParseManifest, AcceptsWhatItMaySay) {
  // The roles come out of order and with "physics" twice, which the sorted, deduplicated list
  // below depends on. "version" is not checked: a key the parser does not use must not cause a
  // refusal.
  auto m = parseManifest(
      R"( {"title":"Orbit lab","description":"N-body demo with WebGPU","roles":["physics","admin",)"
      R"("physics"],"cross_origin_isolated":true,"version":3})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->title, "Orbit lab");
  EXPECT_EQ(m->description, "N-body demo with WebGPU");
  EXPECT_EQ(m->roles, (std::vector<std::string>{"admin", "physics"})) << "sorted, once each";
  EXPECT_TRUE(m->crossOriginIsolated);

  auto empty = parseManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->title, "");
  EXPECT_TRUE(empty->roles.empty());
  EXPECT_FALSE(empty->crossOriginIsolated);

  // Lengths count characters, not bytes.
  std::string eighty;
  // Each turn adds one character of two bytes, so the title is 80 characters but 160 bytes. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 80; ++i)
    eighty += "\xc3\xa9";
  EXPECT_TRUE(parseManifest(R"({"title":")" + eighty + R"(","title_null":null})"));
  // A null title is accepted like a missing one, while the empty string is refused in the next
  // test. The description sits exactly on its limit of 300.
  EXPECT_TRUE(parseManifest(R"({"title":null,"description":")" + std::string(300, 'd') + "\"}"));
}

TEST(ParseManifest, RefusesWhatWouldOpenAModuleByMistake) {
  struct Case {
    std::string json;
    // Left empty where only the refusal matters and the wording of the error is not pinned down.
    std::string error;
  };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"null", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"{", ""},
      {R"({"title":5})", ""},
      {R"({"title":""})", "title must be 1-80 characters"},
      {R"({"title":")" + std::string(81, 't') + "\"}", "title must be 1-80 characters"},
      {R"({"description":")" + std::string(301, 'd') + "\"}",
       "description must be at most 300 characters"},
      {R"({"roles":"physics"})", ""},
      {R"({"roles":[1]})", ""},
      {R"({"roles":[null]})", "role \"\": role name must be 1-32 characters"},
      {R"({"roles":["Physics"]})", "role \"Physics\": role name must start with a letter a-z"},
      {R"({"cross_origin_isolated":"yes"})", ""},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.json);
    ASSERT_FALSE(m) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(m.error().text(), c.error) << c.json;
    }
  }
}

TEST(ModuleManifest, AdmitsByAnyOneRoleAndClosedAdmitsNobody) {
  ModuleManifest open;
  // A default manifest names no roles, so even a visitor without roles gets in.
  EXPECT_TRUE(open.admits({}));
  ModuleManifest physics{.kind = ModuleManifest::Kind::Valid, .manifest = {.roles = {"physics"}}};
  EXPECT_TRUE(physics.restricted());
  EXPECT_FALSE(physics.admits({}));
  EXPECT_FALSE(physics.admits({"player"}));
  EXPECT_TRUE(physics.admits({"admin", "physics", "player"}));
  // The role list is empty here as in the open one, so the kind alone must keep everybody out.
  ModuleManifest closed{.kind = ModuleManifest::Kind::Invalid};
  EXPECT_TRUE(closed.closed());
  EXPECT_FALSE(closed.admits({"physics"}));
}

}  // namespace
}  // namespace site
