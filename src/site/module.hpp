#pragma once

// One installed demo or app as the launcher lists it: a directory of the content directory.

#include <string>

namespace site {

// (Named apart from the module page handler of contentHandler.)
struct Module {
  std::string Name;
  std::string Label;        // the manifest's title, else from the name
  std::string Category;     // "app" or "demo"
  std::string description;  // the manifest's; empty when none
};

}  // namespace site
