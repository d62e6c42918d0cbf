#include "json/value.h"

namespace mds::json {

const Value* find(const Object& object, std::string_view key) noexcept {
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
  }
  return nullptr;
}

void set(Object& object, std::string_view key, Value value) {
  for (auto& [name, existing] : object) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  object.emplace_back(std::string(key), std::move(value));
}

const Value* Value::find(std::string_view key) const noexcept {
  return is_object() ? json::find(as_object(), key) : nullptr;
}

}  // namespace mds::json
