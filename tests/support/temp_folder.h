// A folder of a test's own: made under the system's temporary folder with a
// name no other test or run has (mkdtemp, mode 0700), and removed with all it
// holds when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mds::testing {

class TempFolder {
 public:
  // A folder named `prefix` and six random characters.
  explicit TempFolder(std::string_view prefix = "mds-test") : dir(make(prefix)) {}
  ~TempFolder() {
    std::error_code ignored;  // a destructor never throws; what is left is in the temporary folder
    std::filesystem::remove_all(dir, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The path of `name` in the folder.
  std::string path(std::string_view name) const { return (dir / name).string(); }

  const std::filesystem::path dir;

 private:
  static std::filesystem::path make(std::string_view prefix) {
    std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a folder " + name);
    return name;
  }
};

}  // namespace mds::testing
