// The JSON value that requests are read into and results are built from.
// Objects keep their members in insertion order; integers and floating-point
// numbers stay distinct, and an integer too large for 64 bits keeps its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mds::json {

class Value;
using Array = std::vector<Value>;
// Members in insertion order. Use set() to replace a key's value in place.
using Object = std::vector<std::pair<std::string, Value>>;

// An integer outside the 64-bit range, kept as its decimal text ("-" and digits).
struct BigInt {
  std::string text;
  bool operator==(const BigInt&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, BigInt, Double, String, Array, Object };

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_int() const noexcept { return type() == Type::Int; }
  bool is_double() const noexcept { return type() == Type::Double; }
  bool is_number() const noexcept {
    return is_int() || is_double() || type() == Type::BigInt;
  }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Accessors; each requires the matching type (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const BigInt& as_bigint() const { return std::get<BigInt>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const noexcept;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, BigInt, double, std::string, Array, Object> v_;
};

// The member named `key`, or nullptr.
const Value* find(const Object& object, std::string_view key) noexcept;
// Sets `key` to `value`: replaces an existing member in place, else appends.
void set(Object& object, std::string_view key, Value value);

}  // namespace mds::json
