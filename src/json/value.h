// The JSON value that requests are read into and results are built from.
// Objects keep their members in insertion order; integers and floating-point
// numbers stay distinct, and an integer too large for 64 bits keeps its text.
// Long lists of objects with the same keys (daily rows) can be held column
// by column as Records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// A list of objects that all have the same keys in the same order, held
// column by column: a row of a date and two numbers takes 34 bytes, where the
// same row as an Object in an Array takes some 270. It stands for that list:
// the writer writes it as the Array of its objects, byte for byte, and a
// Value holding it compares equal to a Value holding that Array.
class Records {
 public:
  // A column of texts, stored end to end in one buffer: each text takes its
  // bytes and 8 more, not a string object of its own.
  class Texts {
   public:
    Texts() = default;
    Texts(std::initializer_list<std::string_view> texts) {
      for (std::string_view text : texts) push_back(text);
    }

    void reserve(std::size_t count, std::size_t bytes) {
      ends_.reserve(count);
      bytes_.reserve(bytes);
    }
    void push_back(std::string_view text) {
      bytes_.append(text);
      ends_.push_back(bytes_.size());
    }
    std::size_t size() const noexcept { return ends_.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
      const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(bytes_.data() + begin, ends_[i] - begin);
    }
    bool operator==(const Texts&) const = default;

   private:
    std::string bytes_;
    std::vector<std::size_t> ends_;  // where each text ends in bytes_
  };
  using Numbers = std::vector<double>;  // written as floats; NaN and infinities are refused
  using Column = std::variant<Texts, Numbers>;

  Records() = default;
  // One column per key, all of one length. Throws std::invalid_argument
  // otherwise.
  Records(std::vector<std::string> keys, std::vector<Column> columns);

  // Number of objects.
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::vector<std::string>& keys() const noexcept { return keys_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }

  // The objects as an Array of Objects.
  Array to_array() const;

  bool operator==(const Records& other) const;

 private:
  std::vector<std::string> keys_;
  std::vector<Column> columns_;
  std::size_t size_ = 0;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, BigInt, Double, String, Array, Object, Records };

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
  Value(Records r) : v_(std::move(r)) {}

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
  bool is_records() const noexcept { return type() == Type::Records; }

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
  const Records& as_records() const { return std::get<Records>(v_); }

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const noexcept;

  // Same type and contents, except that Records equal the Array of their
  // objects.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, BigInt, double, std::string, Array, Object,
               Records>
      v_;
};

// The member named `key`, or nullptr.
const Value* find(const Object& object, std::string_view key) noexcept;
// A number of any form as a double (an integer beyond 64 bits rounded, or
// an infinity); nullopt for anything that is not a number.
std::optional<double> number_of(const Value& value) noexcept;
// Sets `key` to `value`: replaces an existing member in place, else appends.
void set(Object& object, std::string_view key, Value value);

}  // namespace mds::json
