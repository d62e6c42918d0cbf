/*
 * Records are checked when built and expanded into plain objects when compared with each other or
 * with an array, so such a comparison copies their rows. Objects are searched from the front, so a
 * lookup takes time in proportion to the members, and the first match wins.
 */
#include "json/value.h"

#include <cstdlib>
#include <stdexcept>

namespace mds::json {

Records::Records(std::vector<std::string> keys, std::vector<Column> columns)
    : keys_(std::move(keys)), columns_(std::move(columns)) {
  if (keys_.size() != columns_.size()) {
    throw std::invalid_argument("records need one column per key");
  }
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::size_t n = std::visit([](const auto& column) { return column.size(); }, columns_[c]);
    // The first column sets the row count that the others must match; without columns it stays 0.
    if (c == 0) size_ = n;
    if (n != size_) throw std::invalid_argument("records need columns of one length");
  }
}

Array Records::to_array() const {
  Array out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    Object object;
    object.reserve(keys_.size());
    for (std::size_t c = 0; c < keys_.size(); ++c) {
      std::visit([&](const auto& column) { object.emplace_back(keys_[c], column[i]); },
                 columns_[c]);
    }
    out.emplace_back(std::move(object));
  }
  return out;
}

// Rows decide, not keys: two empty Records are equal even when their keys differ.
bool Records::operator==(const Records& other) const { return to_array() == other.to_array(); }

bool Value::operator==(const Value& other) const {
  if (is_records() != other.is_records()) {
    const Value& records = is_records() ? *this : other;
    const Value& array = is_records() ? other : *this;
    return array.is_array() && records.as_records().to_array() == array.as_array();
  }
  // Variants holding different types are unequal, so 1 and 1.0 differ; objects also differ when
  // their members are in another order.
  return v_ == other.v_;
}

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
  // Appending may move the members, so pointers from an earlier find() may no longer hold.
  object.emplace_back(std::string(key), std::move(value));
}

const Value* Value::find(std::string_view key) const noexcept {
  return is_object() ? json::find(as_object(), key) : nullptr;
}

std::optional<double> number_of(const Value& value) noexcept {
  switch (value.type()) {
    // Can round beyond 2^53: 9007199254740993 becomes 9007199254740992.
    case Value::Type::Int: return static_cast<double>(value.as_int());
    case Value::Type::Double: return value.as_double();
    case Value::Type::BigInt: return std::strtod(value.as_bigint().text.c_str(), nullptr);
    default: return std::nullopt;
  }
}

}  // namespace mds::json
