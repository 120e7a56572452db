// The map of names to texts that records use for labels, annotations and
// extra arguments. The comparator is transparent, so a lookup takes a
// string_view without building a string.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace orlan {

using StringMap = std::map<std::string, std::string, std::less<>>;

}  // namespace orlan
