// Header fields of a request or a response, in the order they were received
// or added. Names are kept in lower case (HTTP/2 requires it on the wire and
// HTTP/1.1 names are case-insensitive); values are bytes, kept as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace live::http {

struct Field {
    Field(std::string name_, std::string value_)
        : name(std::move(name_)), value(std::move(value_)) {}

    std::string name;
    std::string value;
};

class Headers {
  public:
    using const_iterator = std::vector<Field>::const_iterator;

    // Appends a field, keeping any earlier field of the same name.
    void add(std::string_view name, std::string_view value);
    // Replaces the first field of that name and removes the others, or
    // appends the field when there is none.
    void set(std::string_view name, std::string_view value);
    // Removes every field of that name; returns how many were removed.
    std::size_t remove(std::string_view name);

    // The value of the first field of that name.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }

    [[nodiscard]] const_iterator begin() const noexcept { return fields_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return fields_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return fields_.size(); }
    [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }

  private:
    std::vector<Field> fields_;
};

// True when both names are equal ignoring ASCII case.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b) noexcept;

}  // namespace live::http
