// The result of a function that can fail outside I/O: either its value or the
// reason it failed.
//
//   result::Result<CorsPolicy, std::string> policy = cors_policy_from(origin);
//   if (!policy) {
//       return fail(policy.error());
//   }
//   use(*policy);
//
// A failure is built with result::fail(reason); a value converts on its own.
// The members are the part of std::expected (C++23) that this code needs, with
// the same meaning, so that the type can give way to it: has_value() and
// explicit bool, value() (throws std::bad_variant_access on a failure),
// error(), and the unchecked operator* and operator->. A default-constructed
// Result holds a default-constructed value, as std::expected does.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace result {

// A reason for failure on its way into a Result (std::unexpected's part).
template <class E>
class Failure {
  public:
    explicit Failure(E error) : error_(std::move(error)) {}

    [[nodiscard]] E& error() & noexcept { return error_; }
    [[nodiscard]] const E& error() const& noexcept { return error_; }
    [[nodiscard]] E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};

// The failure with this reason: return fail(Error(...)) from a function that
// returns a Result.
template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>(std::forward<E>(error));
}

namespace detail {
template <class U>
inline constexpr bool is_failure = false;
template <class E>
inline constexpr bool is_failure<Failure<E>> = true;
}  // namespace detail

template <class T, class E>
class Result {
  public:
    using value_type = T;
    using error_type = E;

    Result() requires std::default_initializable<T> : v_(std::in_place_index<0>) {}

    // A value, or anything a value is made from (a derived pointer, a literal).
    // Constrained so that it never hides the copy and move constructors;
    // clang-tidy 14 only sees constraints written with enable_if.
    // NOLINTBEGIN(bugprone-forwarding-reference-overload)
    template <class U = T>
    requires(std::constructible_from<T, U> && !std::same_as<std::remove_cvref_t<U>, Result> &&
             !detail::is_failure<std::remove_cvref_t<U>>) explicit(!std::convertible_to<U, T>)
        Result(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // NOLINTEND(bugprone-forwarding-reference-overload)

    template <class G>
    requires std::constructible_from<E, const G&> Result(const Failure<G>& failure)
        : v_(std::in_place_index<1>, failure.error()) {}

    template <class G>
    requires std::constructible_from<E, G> Result(Failure<G>&& failure)
        : v_(std::in_place_index<1>, std::move(failure).error()) {}

    [[nodiscard]] bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & { return std::get<0>(v_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }

    // Precondition: !has_value().
    [[nodiscard]] E& error() & noexcept { return *std::get_if<1>(&v_); }
    [[nodiscard]] const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    [[nodiscard]] E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

    // Precondition: has_value().
    [[nodiscard]] T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    [[nodiscard]] const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    [[nodiscard]] T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    [[nodiscard]] T* operator->() noexcept { return std::get_if<0>(&v_); }
    [[nodiscard]] const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  private:
    std::variant<T, E> v_;
};

}  // namespace result
