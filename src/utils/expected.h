// A value or the reason there is none: the few parts of std::expected the program uses. Its own,
// because clang 14 (the fuzz build's compiler) cannot compile libstdc++'s <expected>.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace utils {

/// The reason carried by a failed Expected; made with `utils::Unexpected(reason)`.
template <typename E>
struct Unexpected {
  E reason;  ///< why there is no value
  explicit Unexpected(E e) : reason(std::move(e)) {}
};

/// Either a T (success) or an E (the failure's reason), tested with `if (result)`.
template <typename T, typename E>
class Expected {
 public:
  /// A success holding `value`.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  /// A failure holding `u.reason`.
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.reason)) {}
  /// True when this holds a value.
  bool has_value() const { return v_.index() == 0; }
  /// True when this holds a value.
  explicit operator bool() const { return has_value(); }
  /// The value; only when has_value().
  T& operator*() & { return std::get<0>(v_); }
  /// The value; only when has_value().
  const T& operator*() const& { return std::get<0>(v_); }
  /// The value, moved out; only when has_value().
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  /// The value's members; only when has_value().
  T* operator->() { return &std::get<0>(v_); }
  /// The value's members; only when has_value().
  const T* operator->() const { return &std::get<0>(v_); }
  /// The reason; only when !has_value().
  E& error() & { return std::get<1>(v_); }
  /// The reason; only when !has_value().
  const E& error() const& { return std::get<1>(v_); }
  /// The reason, moved out; only when !has_value().
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

/// Success without a value, or an E.
template <typename E>
class Expected<void, E> {
 public:
  /// A success.
  Expected() = default;
  /// A failure holding `u.reason`.
  template <typename G>
  Expected(Unexpected<G> u) : failed_(true), reason_(std::move(u.reason)) {}
  /// True on success.
  bool has_value() const { return !failed_; }
  /// True on success.
  explicit operator bool() const { return has_value(); }
  /// The reason; only when !has_value().
  E& error() & { return reason_; }
  /// The reason; only when !has_value().
  const E& error() const& { return reason_; }
  /// The reason, moved out; only when !has_value().
  E&& error() && { return std::move(reason_); }

 private:
  bool failed_ = false;
  E reason_{};
};

}  // namespace utils
