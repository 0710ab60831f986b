// Russian names: a built-in list matched as a suffix (see ru_name_list.cpp).
#pragma once

#include <span>
#include <string_view>

namespace sb::switchboard {

// The built-in entries, lower-case ASCII, without outer dots.
std::span<const std::string_view> ruNameList();

// True when `name` (lower-cased, one trailing dot dropped) equals an entry
// of the list or ends with "." + an entry.
bool isRuName(std::string_view name);

}  // namespace sb::switchboard
