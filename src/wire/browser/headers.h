// An ordered list of HTTP header fields with names matched without regard
// to letter case. Order is kept as added; HTTP/1.1 writes it as is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sb::wire::browser {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one (at the place of the first).
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of that name, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality (header names, schemes).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace sb::wire::browser
